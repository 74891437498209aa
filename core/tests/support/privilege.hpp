// Root, or any process that may override file permissions, passes every permission check: a test
// of permission behaviour can only fail without that privilege.
#pragma once

namespace corvale::testing {

// Whether this process may list and write into folders whose mode denies it that. Found out once,
// on a real folder, so a capability counts as much as the user id.
bool privileged();

// What a test that needs an ordinary user says when it skips.
inline constexpr const char* kNeedsOrdinaryUser =
    "permission bits bind only an ordinary user; this process passes every permission check";

}  // namespace corvale::testing
