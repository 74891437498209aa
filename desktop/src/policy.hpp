// The Content-Security-Policy header of an HTML answer: the manifest's policy plus the hashes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedded.hpp"

namespace corvale::desktop {

using Directive = std::pair<std::string, std::vector<std::string>>;

std::vector<Directive> parse_policy(std::string_view policy);
std::string join_policy(const std::vector<Directive>& directives);

// The global hashes come first, then the file's own.
std::string build_policy(std::string_view policy, std::span<const PolicyHash> global_hashes,
                         std::span<const PolicyHash> file_hashes);

// "'sha256-" + Base64 of the SHA-256 digest + "'".
std::string script_hash(std::span<const unsigned char> bytes);

}  // namespace corvale::desktop
