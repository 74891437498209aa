/*
 * Builds packages and archives for tests in two ways: by running packaging tools through run_tool,
 * and by laying out ZIP, tar and cpio bytes in memory from Member lists. A failed tool run becomes
 * an exception, which make_rpm turns into an empty answer with a reason. RPM payloads are swapped
 * by keeping a finished package's bytes up to the payload offset and appending a gzip'd cpio
 * archive. The byte writers share small encoders for numbers and padding, and store names as
 * given.
 */
#include "import_fixtures.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "runner.hpp"

namespace corvale::testing {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Big-endian, as RPM headers store numbers: bytes 00 00 01 02 give 258. The cast to unsigned char
// keeps a byte such as 0x8e from being sign-extended over the higher bits.
std::uint32_t be32(const std::string& bytes, std::size_t at) {
  if (at + 4 > bytes.size()) throw std::runtime_error("rpm too short");
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Where the payload starts: after the 96-byte lead, the signature header (padded to 8 bytes)
// and the main header.
std::size_t rpm_payload_offset(const std::string& bytes) {
  // A header is 16 fixed bytes, 16 bytes for each index entry (count at +8), then the data (size
  // at +12). One at 96 with 7 entries and 300 bytes of data ends at 96 + 16 + 112 + 300 = 524.
  const auto header_end = [&](std::size_t at) {
    if (be32(bytes, at) != 0x8eade801) throw std::runtime_error("not an rpm header");
    return at + 16 + 16 * std::size_t{be32(bytes, at + 8)} + be32(bytes, at + 12);
  };
  std::size_t at = header_end(96);
  // Rounds up to a multiple of 8: 524 becomes 528, and 528 stays. Without this the main header
  // would be looked for in the padding.
  at = (at + 7) / 8 * 8;
  return header_end(at);
}

}  // namespace

void run_tool(const std::string& program, const std::vector<std::string>& args,
              const std::optional<fs::path>& workdir) {
  const auto outcome = runner::run({.program = program, .args = args, .workdir = workdir});
  if (!outcome) throw std::runtime_error(program + ": " + outcome.error().message());
  if (!outcome->succeeded()) throw std::runtime_error(program + " failed: " + outcome->err);
}

// The name reaches the script as $1, not as part of its text, so the shell does not parse it; the
// extra "sh" fills $0.
bool have_tool(std::string_view name) {
  const auto outcome = runner::run({.program = "sh",
                                    .args = {"-c", "command -v \"$1\"", "sh", std::string(name)},
                                    .workdir = {}});
  return outcome && outcome->succeeded();
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of the statement, so a tool run next finds the
  // content on disk.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// bsdtar runs in `folder`, so a relative `archive` would be resolved there and not where its
// parent folder is made: pass an absolute path.
fs::path make_archive(const fs::path& archive, const fs::path& folder,
                      const std::vector<std::string>& members, std::string_view format) {
  fs::create_directories(archive.parent_path());
  std::vector<std::string> args = {"-c", "-f", archive.string()};
  // The comparison is exact: "a.zip" gives zip, while "a.ZIP" and "a.tar.gz" give an uncompressed
  // ustar.
  if (format.empty()) format = archive.extension() == ".zip" ? "zip" : "ustar";
  args.push_back("--format=" + std::string(format));
  args.push_back("--");
  args.insert(args.end(), members.begin(), members.end());
  run_tool("bsdtar", args, folder);
  return archive;
}

// Changes `tree` itself: DEBIAN/control is written into it and stays there after the build.
fs::path make_deb(const fs::path& deb, const fs::path& tree, std::string_view version) {
  write_file(tree / "DEBIAN" / "control",
             "Package: web-agent\nVersion: " + std::string(version) +
                 "\nArchitecture: amd64\nMaintainer: Corvale Tests <tests@example.com>\n"
                 "Description: stand-in agent\n");
  // dpkg-deb takes a control folder of mode 0755 to 0775 only, whatever the mask made it.
  fs::permissions(tree / "DEBIAN", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  fs::create_directories(deb.parent_path());
  run_tool("dpkg-deb", {"--root-owner-group", "--build", tree.string(), deb.string()});
  return deb;
}

// Gathers the parts in a folder beside the package, which is left in place. ar runs inside it so
// that members get bare names; `deb` must therefore be absolute.
fs::path make_deb_with_data(const fs::path& deb, const fs::path& data_tar) {
  const fs::path work = deb.parent_path() / (deb.filename().string() + ".parts");
  write_file(work / "control" / "control",
             "Package: web-agent\nVersion: 1.0.0\nArchitecture: amd64\n"
             "Maintainer: Corvale Tests <tests@example.com>\nDescription: stand-in agent\n");
  make_archive(work / "control.tar", work / "control", {"./control"});
  write_file(work / "debian-binary", "2.0\n");
  fs::copy_file(data_tar, work / "data.tar", fs::copy_options::overwrite_existing);
  // ar's r operation updates an existing archive, so an earlier package would keep its old members
  // and their order.
  fs::remove(deb);
  // The order is part of the format: debian-binary comes first, then the control member, then the
  // data.
  run_tool("ar", {"rc", deb.string(), "debian-binary", "control.tar", "data.tar"}, work);
  return deb;
}

std::optional<fs::path> make_rpm(const fs::path& rpm, const fs::path& tree,
                                 std::string_view version, std::string* why) {
  if (!have_tool("rpmbuild")) {
    if (why) *why = "rpmbuild is not installed";
    return std::nullopt;
  }
  // rpmbuild runs its scripts by paths it does not quote: where the package's folder has a blank
  // in its path (a TMPDIR such as "/tmp/a b"), the build happens in a folder of its own in /tmp,
  // removed again at the end.
  fs::path top = rpm.parent_path() / (rpm.filename().string() + ".build");
  std::optional<fs::path> own;
  if (top.native().find_first_of(" \t\n") != std::string::npos) {
    std::string name = "/tmp/corvale-rpm-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) {
      if (why) *why = "cannot make a folder for rpmbuild in /tmp";
      return std::nullopt;
    }
    own = name;
    top = *own / "build";
  }
  // Declared after `own`, so it is destroyed first and its reference still holds. It runs on every
  // way out from here, exceptions included, and the error_code form keeps a failed removal from
  // throwing out of the destructor. When `own` is empty, the build folder beside the package
  // stays.
  struct Remove {
    const std::optional<fs::path>& folder;
    ~Remove() {
      std::error_code ec;
      if (folder) fs::remove_all(*folder, ec);
    }
  } remove_own{own};
  std::string files;
  // %files names paths as installed: usr/bin/agent under `tree` becomes "/usr/bin/agent". Folders
  // are not listed, so an empty one does not reach the package.
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file())
      files += "/" + entry.path().lexically_relative(tree).string() + "\n";
  }
  write_file(top / "agent.rpmbuild",
             "Name: web-agent\nVersion: " + std::string(version) +
                 "\nRelease: 1\nSummary: stand-in agent\nLicense: none\nBuildArch: noarch\n"
                 "AutoReqProv: no\n%description\nstand-in agent\n%install\nmkdir -p "
                 "'%{buildroot}'\ncp -a '" +
                 tree.string() + "'/. '%{buildroot}'/\n%files\n" + files);
  fs::create_directories(top / "tmp");
  try {
    // The defines keep rpmbuild's work under `top` and turn off steps that would alter the files
    // or add debug packages. The gzip payload matters to with_payload too, which keeps the headers
    // naming that compression and appends gzip data.
    run_tool("rpmbuild",
             {"-bb", "--quiet", "--define", "_topdir " + top.string(), "--define",
              "_dbpath " + (top / "rpmdb").string(), "--define",
              "_tmppath " + (top / "tmp").string(), "--define", "_binary_payload w9.gzdio",
              "--define", "__os_install_post %{nil}", "--define", "debug_package %{nil}",
              "--define", "_build_id_links none", (top / "agent.rpmbuild").string()});
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
  // rpmbuild sorts packages into folders by architecture, hence the recursive search. The copy has
  // to be made before returning, because `own` is removed then.
  for (const auto& entry : fs::recursive_directory_iterator(top / "RPMS")) {
    if (entry.path().extension() == ".rpm") {
      fs::copy_file(entry.path(), rpm, fs::copy_options::overwrite_existing);
      return rpm;
    }
  }
  if (why) *why = "rpmbuild made no package";
  return std::nullopt;
}

namespace {

// A copy of `rpm` whose payload is the cpio archive at `cpio`, gzip'd.
fs::path with_payload(const fs::path& rpm, const fs::path& out, const fs::path& cpio) {
  const std::string original = read_all(rpm);
  const std::size_t payload = rpm_payload_offset(original);
  // gzip replaces the file with one ending in ".gz". -f overwrites one left by an earlier call; -n
  // leaves out name and time, so equal archives give equal bytes.
  run_tool("gzip", {"-n", "-f", cpio.string()});
  std::ofstream(out, std::ios::binary | std::ios::trunc)
      << original.substr(0, payload) << read_all(cpio.string() + ".gz");
  return out;
}

}  // namespace

fs::path with_cpio_payload(const fs::path& rpm, const fs::path& out,
                           const std::vector<Member>& members) {
  const fs::path cpio = out.string() + ".cpio";
  std::ofstream(cpio, std::ios::binary | std::ios::trunc) << cpio_newc(members);
  return with_payload(rpm, out, cpio);
}

fs::path with_cpio_payload_of(const fs::path& rpm, const fs::path& out, const fs::path& tree) {
  const fs::path cpio = out.string() + ".cpio";
  // find runs in `tree`, and -mindepth 1 leaves out "." itself. `out` must be absolute and outside
  // `tree`, or the archive being written would be among the files found.
  run_tool("sh",
           {"-c", "find . -mindepth 1 | bsdcpio -o -H newc --quiet > \"$1\"", "sh", cpio.string()},
           tree);
  return with_payload(rpm, out, cpio);
}

namespace {

// Gives exactly 2 << 20 = 2097152 bytes: shorter content is filled with blanks, longer content is
// cut.
std::string padded(std::string_view content) {
  std::string out(content);
  out.resize(std::size_t{2} << 20, ' ');
  return out;
}

}  // namespace

const char* unreadable_name(Unreadable kind) {
  switch (kind) {
    case Unreadable::DevZero:
      return "dev_zero";
    case Unreadable::DevUrandom:
      return "dev_urandom";
    case Unreadable::Fifo:
      return "fifo";
    case Unreadable::TooLong:
      break;
  }
  return "two_mib";
}

// The links and the FIFO need a free path and throw when something is there already; the too-long
// file overwrites a file it finds.
void make_unreadable(const fs::path& path, Unreadable kind, std::string_view content) {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Unreadable::DevZero:
      fs::create_symlink("/dev/zero", path);
      return;
    case Unreadable::DevUrandom:
      fs::create_symlink("/dev/urandom", path);
      return;
    case Unreadable::Fifo:
      if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path.string());
      return;
    case Unreadable::TooLong:
      write_file(path, padded(content));
      return;
  }
}

Member unreadable_member(std::string name, Unreadable kind, std::string_view content) {
  switch (kind) {
    case Unreadable::DevZero:
      return {std::move(name), "/dev/zero", S_IFLNK | 0777};
    case Unreadable::DevUrandom:
      return {std::move(name), "/dev/urandom", S_IFLNK | 0777};
    case Unreadable::Fifo:
      return {std::move(name), "", S_IFIFO | 0644};
    case Unreadable::TooLong:
      break;
  }
  return {std::move(name), padded(content), S_IFREG | 0644};
}

// ---- archives written byte by byte ---------------------------------------------------------

namespace {

// Works bit by bit from the lowest. 0u - (crc & 1u) is a mask: all ones when the low bit is set,
// so the constant is XORed in, otherwise zero. Empty input gives 0.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// le(out, 0x0102, 2) appends 02 01. Higher bytes are dropped without an error, so a two-byte field
// holds at most 65535.
void le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Right-aligned digits with the closing NUL counted in the width: octal(0644, 8) gives "0000644"
// and a NUL. A value too long for the width loses its highest digits.
std::string octal(std::uint64_t value, std::size_t width) {
  std::string digits(width - 1, '0');
  for (std::size_t i = width - 1; i-- > 0 && value != 0; value >>= 3) {
    digits[i] = static_cast<char>('0' + (value & 7));
  }
  return digits + '\0';
}

// Filled from the right: 0x81A4 gives "000081A4".
std::string hex8(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 15];
  return out;
}

// Counts from the start of `out`, so the string must hold the archive from its first byte. At 4,
// 10 bytes become 12, and 12 stay 12.
void pad(std::string& out, std::size_t to) {
  while (out.size() % to != 0) out.push_back('\0');
}

// Compares the whole type field, not one bit: a block device, 0060000, also has the directory's
// 0040000 set.
bool is_dir(const Member& m) {
  return (m.mode & 0170000) == 0040000;
}
bool is_link(const Member& m) {
  return (m.mode & 0170000) == 0120000;
}
bool is_fifo(const Member& m) {
  return (m.mode & 0170000) == 0010000;
}

}  // namespace

// Local headers and data go to `out` while the directory entries gather in `central`; the CRC,
// sizes and name must agree in both. There are no ZIP64 records, so sizes and offsets must fit 32
// bits and the member count 16.
void write_zip(const fs::path& path, const std::vector<Member>& members) {
  std::string out, central;
  for (const auto& m : members) {
    // Taken before the local header is written, because the directory entry points at that header
    // and not at the data.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(m.data);
    const auto size = static_cast<std::uint32_t>(m.data.size());
    const auto name_len = static_cast<std::uint32_t>(m.name.size());
    le(out, 0x04034b50, 4);
    le(out, 10, 2);    // version needed
    le(out, 0, 2);     // flags
    le(out, 0, 2);     // stored
    le(out, 0, 2);     // time
    le(out, 0x21, 2);  // 1980-01-01
    le(out, crc, 4);
    le(out, size, 4);
    le(out, size, 4);
    le(out, name_len, 2);
    le(out, 0, 2);
    out += m.name;
    out += m.data;

    le(central, 0x02014b50, 4);
    le(central, (3u << 8) | 20u, 2);  // made on Unix, so the mode bits count
    le(central, 10, 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, 0x21, 2);
    le(central, crc, 4);
    le(central, size, 4);
    le(central, size, 4);
    le(central, name_len, 2);
    le(central, 0, 2);  // extra
    le(central, 0, 2);  // comment
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    // The mode fills the upper half, the DOS directory flag the lower: S_IFDIR | 0755 is 0x41ED
    // and gives 0x41ED0010.
    le(central, (m.mode << 16) | (is_dir(m) ? 0x10u : 0u), 4);
    le(central, offset, 4);
    central += m.name;
  }
  // Must be read before `central` is appended: the end record needs the place where the directory
  // starts.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  le(out, 0x06054b50, 4);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, static_cast<std::uint32_t>(members.size()), 2);
  le(out, static_cast<std::uint32_t>(members.size()), 2);
  le(out, static_cast<std::uint32_t>(central.size()), 4);
  le(out, central_offset, 4);
  le(out, 0, 2);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

void write_tar(const fs::path& path, const std::vector<Member>& members) {
  std::string out;
  for (const auto& m : members) {
    // The fields are 100 bytes long; stopping at 99 leaves a closing NUL from the zero fill.
    if (m.name.size() >= 100 || (is_link(m) && m.data.size() >= 100)) {
      throw std::runtime_error("tar name too long: " + m.name);
    }
    std::string header(512, '\0');
    const auto put = [&](std::size_t at, std::string_view field) {
      header.replace(at, field.size(), field);
    };
    const bool file = !is_dir(m) && !is_link(m) && !is_fifo(m);
    put(0, m.name);
    put(100, octal(m.mode & 07777, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    // A size on a link would make readers skip that many bytes and miss the next header.
    put(124, octal(file ? m.data.size() : 0, 12));
    put(136, octal(0, 12));
    // The checksum is defined over a header whose checksum field is blank, so the blanks go in
    // before the sum and the digits after it.
    put(148, "        ");
    header[156] = is_dir(m) ? '5' : is_link(m) ? '2' : is_fifo(m) ? '6' : '0';
    if (is_link(m)) put(157, m.data);
    // Split in two because "\000" would be read as one octal escape; the length is given because
    // of the NUL in the middle.
    put(257, std::string_view("ustar\0"
                              "00",
                              8));
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    // Six digits and a NUL, leaving the field's eighth byte blank. The largest possible sum, 512 *
    // 255 = 130560, is 377000 in octal and fits.
    put(148, octal(sum, 7));
    out += header;
    if (file) {
      out += m.data;
      pad(out, 512);
    }
  }
  // Two zero blocks end the archive, even one without members.
  out.append(1024, '\0');
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

std::string cpio_newc(const std::vector<Member>& members) {
  std::string out;
  std::uint64_t ino = 1;
  // The magic and 13 fields of 8 digits make 110 bytes; name and data are then each padded to 4.
  // With its NUL, the name "ab" ends at 113 and is padded to 116. A fresh inode number for each
  // entry keeps readers from joining entries as hard links.
  const auto entry = [&](const std::string& name, const std::string& data, std::uint32_t mode) {
    out += "070701";
    for (const std::uint64_t field :
         {ino++, std::uint64_t{mode}, std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{1},
          std::uint64_t{0}, std::uint64_t{data.size()}, std::uint64_t{0}, std::uint64_t{0},
          std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{name.size() + 1}, std::uint64_t{0}}) {
      out += hex8(field);
    }
    out += name;
    out.push_back('\0');
    pad(out, 4);
    out += data;
    pad(out, 4);
  };
  for (const auto& m : members) entry(m.name, is_dir(m) ? std::string() : m.data, m.mode);
  // Readers stop at this name, so it comes last, and is written for an empty list too.
  entry("TRAILER!!!", "", 0);
  return out;
}

}  // namespace corvale::testing
