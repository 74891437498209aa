// Root, or any process that may override file permissions, passes every permission check: a test
// of permission behaviour can only fail without that privilege.
#pragma once

#include <filesystem>
#include <string>

namespace corvale::testing {

// Whether this process may list and write into folders whose mode denies it that. Found out once,
// on a real folder, so a capability counts as much as the user id.
bool privileged();

// What a test that needs an ordinary user says when it skips.
inline constexpr const char* kNeedsOrdinaryUser =
    "permission bits bind only an ordinary user; this process passes every permission check";

// A user id that no file of the tests belongs to: the one that stands for nobody.
inline constexpr unsigned kOtherUser = 65534;

// Switches this process (a child made for it) to kOtherUser, groups included, for good; false
// when it may not.
bool become_other_user();

// Why a child of this process could not become kOtherUser (empty when it can).
std::string cannot_become_other_user();

// Why this process could not give a file to another user, make device nodes or give a file a
// capability with `setcap` (empty when it can do all three), tried on real files.
std::string cannot_act_as_root();

// Gives the file the capability cap_dac_override=ep with `setcap`; answers why not, or empty.
std::string give_capability(const std::filesystem::path& file);

// Gives the folder an access ACL and a default ACL (handed down to what is made in it later) that
// let kOtherUser list, enter and write it; answers why not, or empty.
std::string share_with_other_user(const std::filesystem::path& folder);

// Why this process could not make a file immutable in the system's temporary folder (empty when
// it can).
std::string cannot_lock_files();

}  // namespace corvale::testing
