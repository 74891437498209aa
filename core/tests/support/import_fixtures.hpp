// Installers made by the tests themselves with the real packaging tools: ZIP and tar archives
// (bsdtar), Debian packages (dpkg-deb, or ar around a hand-made data member), RPM packages
// (rpmbuild, with a payload that can be swapped for a hand-made cpio archive).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::testing {

// Runs a program found on PATH to its end; throws std::runtime_error with its error output when
// it cannot start or fails.
void run_tool(const std::string& program, const std::vector<std::string>& args,
              const std::optional<std::filesystem::path>& workdir = std::nullopt);

// Whether a program of this name is on PATH.
bool have_tool(std::string_view name);

// bsdtar -c of the members (relative to `folder`) into `archive`; the format is bsdtar's name for
// it, or else follows the extension (".zip" gives a ZIP with the permission bits kept, anything
// else a ustar archive). Answers the archive's path.
std::filesystem::path make_archive(const std::filesystem::path& archive,
                                   const std::filesystem::path& folder,
                                   const std::vector<std::string>& members,
                                   std::string_view format = {});

// One member of an archive written byte by byte, its name stored exactly as given (it may climb
// out with "../" or be absolute).
struct Member {
  std::string name;
  std::string data;        // a link's target for a symbolic link
  std::uint32_t mode = 0;  // type and permission bits (S_IFREG | 0644, S_IFDIR | 0755, S_IFLNK ...)
};

// The members as a ZIP (stored, Unix attributes), a ustar archive, or a "newc" cpio archive.
void write_zip(const std::filesystem::path& path, const std::vector<Member>& members);
void write_tar(const std::filesystem::path& path, const std::vector<Member>& members);
std::string cpio_newc(const std::vector<Member>& members);

// dpkg-deb --build of `tree` (a DEBIAN/control is written into it) into `deb`.
std::filesystem::path make_deb(const std::filesystem::path& deb, const std::filesystem::path& tree,
                               std::string_view version);

// A Debian package whose data member is the given plain tar, put together with ar.
std::filesystem::path make_deb_with_data(const std::filesystem::path& deb,
                                         const std::filesystem::path& data_tar);

// An RPM of every regular file under `tree` (installed at the same paths), built by rpmbuild
// with a gzip payload; nothing when rpmbuild is missing or fails (the reason goes to `why`).
// rpmbuild keeps its database and temporary files beside the package, never in HOME.
std::optional<std::filesystem::path> make_rpm(const std::filesystem::path& rpm,
                                              const std::filesystem::path& tree,
                                              std::string_view version, std::string* why = nullptr);

// A copy of `rpm` whose payload is the members as a gzip'd "newc" cpio archive (rpm2cpio does not
// check the payload against the header's digest).
std::filesystem::path with_cpio_payload(const std::filesystem::path& rpm,
                                        const std::filesystem::path& out,
                                        const std::vector<Member>& members);

// The same with a payload that bsdcpio makes of everything in `tree` (owners, device numbers and
// all), so that what lies on disk reaches the package as it is.
std::filesystem::path with_cpio_payload_of(const std::filesystem::path& rpm,
                                           const std::filesystem::path& out,
                                           const std::filesystem::path& tree);

// Writes a file with this content, making its folders.
void write_file(const std::filesystem::path& path, std::string_view content = "");

// What may stand where a text file is expected and must not be read: links to endless devices, a
// FIFO that no one writes, and a 2 MiB file.
enum class Unreadable : std::uint8_t { DevZero, DevUrandom, Fifo, TooLong };
inline constexpr Unreadable kUnreadable[] = {Unreadable::DevZero, Unreadable::DevUrandom,
                                             Unreadable::Fifo, Unreadable::TooLong};
const char* unreadable_name(Unreadable kind);
inline void PrintTo(Unreadable kind, std::ostream* os) {
  *os << unreadable_name(kind);
}

// The thing itself at `path` (folders made); a too-long file is `content` padded with blanks.
void make_unreadable(const std::filesystem::path& path, Unreadable kind,
                     std::string_view content = "");
// The same as an archive member.
Member unreadable_member(std::string name, Unreadable kind, std::string_view content = "");

}  // namespace corvale::testing
