/*
 * Exercises the way of an attachment from its path to the finished request object, against real
 * files, links and pipes in temporary directories. The first tests cover root checks and opening
 * beneath a root, the next ones size limits, type detection and accept lists, and the last ones
 * buildInput. Overloads of outcome flatten a result or its error into one string, so that tables
 * of cases can compare successes and refusals alike. The expected error texts are spelled out in
 * full, so a change of wording in the library has to be made here too.
 */
#include "files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "quarnel/base/base64.h"
#include "quarnel/sdk/failure.h"
#include "quarnel/base/text.h"
#include "quarnel/testing/temp_dir.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::TempDir;

constexpr std::string_view kNoRoot =
    "no MCP file root is configured; restart quarnel-mcp with --file-root";
constexpr std::string_view kOutside = "file is outside the configured MCP file roots";
constexpr std::string_view kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\1";
constexpr std::string_view kJpeg = "\xFF\xD8\xFF\xE0\0\x10JFIF\0\1\1\0";

// The resolved path, or the error's text prefixed with "error: ".
std::string outcome(const Result<std::string>& r) {
  return r ? *r : "error: " + r.error().text();
}
std::string outcome(const Result<EncodedFileData>& r) {
  return r ? r->name + " " + r->contentType : "error: " + r.error().text();
}
std::string err(std::string_view text) { return "error: " + std::string(text); }

// The layout of a server with the file root <tmp>/data.
class FileRoots : public ::testing::Test {
 protected:
  // The links cover both directions: "inner" stays within the root, while "escape" and "out" lead
  // out of it. Tests compare resolved paths with these strings directly, so the path of the
  // temporary directory must itself hold no links.
  void SetUp() override {
    png = dir.write("data/in/a.png", kPng);
    dir.write("data/..notes", "notes\n");
    secret = dir.write("secret.txt", "secret\n");
    dir.write("data-other/b.png", kPng);  // shares the root's name as a prefix
    dir.link("data/inner", "in/a.png");
    dir.link("data/escape", secret);
    dir.link("data/out", "/etc");
    dir.link("rootlink", dir / "data");
    data = dir / "data";
  }

  TempDir dir;
  std::string png, secret, data;
};

TEST_F(FileRoots, ResolvesOnlyFilesUnderARoot) {
  struct Case {
    std::string path;
    std::vector<std::string> roots;
    bool restrictFiles;
    std::string want;
  };
  const std::string missing = dir / "missing-root";
  // Configured roots bind even when restrictFiles is false, as the case with secret shows. A path
  // is resolved before the roots are considered, so a missing file is reported as missing even
  // where no root is configured. "data-other/b.png" relative to data is "../data-other/b.png" and
  // is refused, whereas "..notes" only begins with two dots and is an ordinary name. A root that
  // is missing or blank is skipped and the next one still counts.
  const Case cases[] = {
      {png, {data}, true, png},
      {"  " + png + "\n", {data}, true, png},
      {dir / "data//in/./a.png", {data}, true, png},
      {dir / "data/inner", {data}, true, png},
      {dir / "data/..notes", {data}, true, dir / "data/..notes"},
      {dir / "data/../secret.txt", {data}, true, err(kOutside)},
      {dir / "data-other/b.png", {data}, true, err(kOutside)},
      {"/etc/passwd", {data}, true, err(kOutside)},
      {dir / "data/escape", {data}, true, err(kOutside)},
      {dir / "data/out/passwd", {data}, true, err(kOutside)},
      // ".." is applied before links are followed: data/out/.. is data, not /.
      {dir / "data/out/../in/a.png", {data}, true, png},
      {data, {data}, true, data},
      {dir / "rootlink/in/a.png", {data}, true, png},
      {png, {dir / "rootlink"}, true, png},
      {png, {missing, "", data}, true, png},
      {png, {missing}, true, err(kOutside)},
      {png, {}, true, err(kNoRoot)},
      {dir / "data/nothing.png", {}, true, err("file does not exist or cannot be resolved")},
      {png, {}, false, png},
      {secret, {data}, false, err(kOutside)},
      {"/", {"/"}, true, "/"},
      {" \t\u00A0\n", {data}, true, err("file path is required")},
      {"", {}, false, err("file path is required")},
      {png + "\0.txt"s, {}, false, err("file path is invalid")},
      {dir / "data/dangling", {}, false, err("file does not exist or cannot be resolved")},
  };
  // The table above holds only the path; the link itself must be made before the loop. Its target
  // does not exist, so resolving it fails.
  dir.link("data/dangling", dir / "nowhere");
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(resolveAllowedFile(c.path, c.roots, c.restrictFiles)), c.want)
        << "path " << c.path << ", " << c.roots.size() << " roots";
  }
}

TEST_F(FileRoots, RelativePathsAndRootsStartAtTheWorkingDirectory) {
  const std::string cwd = fs::current_path().native();
  const std::string relativeData = fs::path(data).lexically_relative(cwd).native();
  const std::string relativePng = fs::path(png).lexically_relative(cwd).native();
  // Makes sure that the paths under test really are relative; absolute ones would pass without
  // ever touching the working directory.
  ASSERT_FALSE(relativeData.starts_with("/"));
  const std::vector<std::string> roots{relativeData};
  EXPECT_EQ(outcome(resolveAllowedFile(relativePng, roots, true)), png);
  EXPECT_EQ(outcome(resolveAllowedFile(png, roots, true)), png);
  EXPECT_EQ(outcome(resolveAllowedFile(secret, roots, true)), err(kOutside));
}

TEST_F(FileRoots, EncodeFileRefusesWhatIsNotARegularFile) {
  // A pipe without a writer would block a plain open for reading. With O_NONBLOCK the open returns
  // at once, and the type check on the descriptor then refuses it.
  ASSERT_EQ(::mkfifo((dir / "data/pipe").c_str(), 0600), 0);
  const std::vector<std::string> roots{data};
  for (const std::string& path : {data, dir / "data/in", dir / "data/pipe"}) {
    EXPECT_EQ(outcome(encodeFile(path, roots, true, 0, "")), err("path is not a regular file"))
        << path;
  }
  // Unrestricted, as the command-line program reads: a pipe with no writer and a
  // device are refused at once, not waited on.
  EXPECT_EQ(outcome(encodeFile(dir / "data/pipe", {}, false, 0, "")),
            err("path is not a regular file"));
  EXPECT_EQ(outcome(encodeFile("/dev/null", {}, false, 0, "")), err("path is not a regular file"));
  // The secret is a regular file, so this refusal comes from its place alone and shows that the
  // root check precedes the read.
  EXPECT_EQ(outcome(encodeFile(secret, roots, true, 0, "")), err(kOutside));
}

// A link swapped in between the check of a path and its open must not lead out of
// the root, whichever way the kernel lets the path be opened.
TEST_F(FileRoots, ALinkSwappedInAfterTheCheckCannotLeaveTheRoot) {
  // Has the same name below its directory as the checked file. After the swap "in/a.png" exists
  // through the link, so a refusal cannot be explained by a missing file.
  dir.write("outside/a.png", kPng);
  // JPEG bytes under the same name tell, by content, which of the two files inside the root was
  // read.
  dir.write("data/spare/a.png", kJpeg);
  const std::vector<std::string> roots{data};
  for (const OpenMethod method : {OpenMethod::Kernel, OpenMethod::Walk}) {
    SCOPED_TRACE(method == OpenMethod::Kernel ? "openat2" : "walk");
    // The check runs once for each method, and all three reads below reuse its result; that stands
    // for the time between check and open.
    const auto file = allowFile(png, roots, true);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    EXPECT_EQ(file->relative, "in/a.png");
    // Reads the file before anything is swapped, so that the later refusal is known to come from
    // the link and not from a method that cannot open the path at all.
    ASSERT_EQ(readAllowedFile(*file, 100, roots, method).value_or("?"), kPng);

    fs::rename(dir / "data/in", dir / "data/in-checked");
    dir.link("data/in", dir / "outside");
    const auto escaped = readAllowedFile(*file, 100, roots, method);
    ASSERT_FALSE(escaped.has_value());
    // Below a root, openFailure turns both EXDEV and ELOOP into this refusal, so the two methods
    // are expected to give the same text.
    EXPECT_EQ(escaped.error().text(), kOutside);
    ASSERT_NE(escaped.error().as<FileRootsRefusal>(), nullptr);
    EXPECT_EQ(escaped.error().as<FileRootsRefusal>()->roots, roots);

    // A link that stays inside the root is followed where the kernel can keep it
    // there, and refused by the walk, which follows none.
    fs::remove(dir / "data/in");
    dir.link("data/in", "spare");
    const auto inside = readAllowedFile(*file, 100, roots, method);
    if (method == OpenMethod::Kernel) {
      EXPECT_EQ(inside.value_or("?"), kJpeg);
    } else {
      EXPECT_FALSE(inside.has_value());
    }
    // Puts the real directory back, since the next method starts with a fresh allowFile that
    // expects "in/a.png" as the relative path.
    fs::remove(dir / "data/in");
    fs::rename(dir / "data/in-checked", dir / "data/in");
  }
}

TEST_F(FileRoots, ARefusalOutsideTheRootsNamesThemAfterTheDesignedText) {
  // The second root is listed in the message as it was configured, not as an absolute path, and it
  // appears whether or not it can be resolved.
  const std::vector<std::string> roots{data, "relative/root"};
  const auto file = encodeFile(secret, roots, true, 0, "");
  ASSERT_FALSE(file.has_value());
  // Wraps the error in the way buildInput does, to show that the list of roots can still be read
  // through the added prefix.
  const Error wrapped = Error::wrap("file field \"photo\": ", file.error());
  EXPECT_EQ(describeFailure(wrapped),
            "file field \"photo\": file is outside the configured MCP file roots\n"
            "configured MCP file roots: \"" + data + "\" \"relative/root\"");
  // Other refusals carry nothing more.
  EXPECT_EQ(failureDetails(encodeFile(png, {}, true, 0, "").error()), std::vector<std::string>{});
}

TEST(OpenBeneath, NeverLeavesTheDirectory) {
  TempDir dir;
  dir.write("root/sub/f.txt", "f");
  dir.write("secret.txt", "s");
  dir.link("root/up", "../secret.txt");
  dir.link("root/abs", dir / "secret.txt");
  dir.link("root/proc", "/proc/self/root/etc/passwd");
  dir.link("root/sibling", "sub/f.txt");
  // O_PATH gives a descriptor that serves only as a starting point for further opens; the
  // directory is not opened for reading.
  const auto root = openWithoutLinks(dir / "root", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(root.has_value());
  struct Case {
    std::string path;
    bool kernelOpens;  // else refused
  };
  // "sibling" is the one case on which the two methods differ: its target stays inside the root,
  // so the kernel may follow it. The others leave by a relative link, an absolute link, a link
  // through /proc, or ".." elements in the path itself.
  const Case cases[] = {{"sub/f.txt", true}, {"sibling", true}, {"up", false},
                        {"abs", false},      {"proc", false},   {"sub/../../secret.txt", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(openBeneath(root->get(), c.path, O_RDONLY).has_value(), c.kernelOpens) << c.path;
    // The walk follows no link, not even one that stays inside, so only the plain path opens.
    EXPECT_EQ(openBeneath(root->get(), c.path, O_RDONLY, OpenMethod::Walk).has_value(),
              c.path == "sub/f.txt")
        << c.path;
  }
  // A root whose path holds a link is not opened through it.
  dir.link("rootlink", dir / "root");
  for (const OpenMethod method : {OpenMethod::Kernel, OpenMethod::Walk}) {
    EXPECT_FALSE(openWithoutLinks(dir / "rootlink", O_PATH | O_DIRECTORY, method).has_value());
    // The counterpart on the real directory shows that the refusal before it is due to the link
    // and not to the flags or the method.
    EXPECT_TRUE(openWithoutLinks(dir / "root", O_PATH | O_DIRECTORY, method).has_value());
  }
}

TEST_F(FileRoots, EncodeFileSendsTheNameOfTheLinkTarget) {
  const std::string target = dir.write("data/IMG_0001.jpg", kJpeg);
  dir.link("data/photo.jpg", "IMG_0001.jpg");
  const std::vector<std::string> roots{data};
  // The path names the link, but allowFile resolves it to IMG_0001.jpg, and encodeFile takes the
  // name from the resolved path.
  const auto file = encodeFile(dir / "data/photo.jpg", roots, true, 0, "image/*");
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(file->name, "IMG_0001.jpg");
  EXPECT_EQ(file->contentType, "image/jpeg");
  EXPECT_EQ(file->base64, base64Encode(kJpeg));
}

TEST(EncodeFile, SizeLimits) {
  TempDir dir;
  struct Case {
    std::uintmax_t size;
    std::int64_t maxBytes;
    std::string want;
  };
  // An empty want means success. The limit is inclusive: 10 bytes pass a limit of 10 and 11 do
  // not. Both 0 and -5 select the default of 8388608, while a larger limit of the field's own,
  // such as 20000000, replaces the default rather than being capped by it.
  const Case cases[] = {
      {8388608, 0, ""},
      {8388609, 0, err("file is 8388609 bytes; maximum is 8388608")},
      {8388609, -5, err("file is 8388609 bytes; maximum is 8388608")},
      {20000000, 20000000, ""},
      {20000001, 20000000, err("file is 20000001 bytes; maximum is 20000000")},
      {10, 10, ""},
      {11, 10, err("file is 11 bytes; maximum is 10")},
  };
  for (const Case& c : cases) {
    const std::string path = dir.sparse("zeros.bin", c.size);
    const auto file = encodeFile(path, {}, false, c.maxBytes, "");
    if (!c.want.empty()) {
      EXPECT_EQ(outcome(file), c.want);
      continue;
    }
    ASSERT_TRUE(file.has_value()) << c.size << ": " << file.error().text();
    EXPECT_EQ(file->name, "zeros.bin");
    EXPECT_EQ(file->contentType, "application/octet-stream");
    // The size is asserted first, because the position computed below counts back from the end of
    // the text.
    ASSERT_EQ(file->base64.size(), base64EncodedSize(c.size));
    // Zero bytes encode as "A", and a tail of one or two bytes ends in "==" or "=".
    const std::size_t padding = c.size % 3 == 0 ? 0 : 3 - c.size % 3;
    // For 10 bytes the text has 16 characters, two of them padding, so the first character other
    // than "A" is at index 14. A size divisible by three has no padding and gives npos.
    EXPECT_EQ(file->base64.find_first_not_of('A'),
              padding == 0 ? std::string::npos : file->base64.size() - padding);
  }
}

TEST(EncodeFile, ReadsNoMoreThanTheLimitWhenTheFileOutgrowsItsMetadata) {
  // Files under /proc report a size of 0 but have content: the metadata check passes
  // and the read must stop at limit + 1 bytes.
  EXPECT_EQ(outcome(encodeFile("/proc/self/status", {}, false, 10, "")),
            err("file exceeds 10 bytes"));
  const auto whole = encodeFile("/proc/self/status", {}, false, 0, "");
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(whole->contentType, "text/plain");
  // Sixteen base64 characters hold at most 12 bytes, so a longer text shows that reading went on
  // well past the first one-byte buffer.
  EXPECT_GT(whole->base64.size(), 16u);
}

TEST(EncodeFile, UnreadableFile) {
  // Root may read a file whatever its permission bits say, so the open would succeed and the
  // expected error would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  const std::string path = dir.write("locked.txt", "x");
  fs::permissions(path, fs::perms::none);
  // After the failed open, openFailure looks at the path with O_PATH, which needs no read
  // permission on the file. It finds a regular file and so reports the open itself, not the kind
  // of file.
  EXPECT_EQ(outcome(encodeFile(path, {}, false, 0, "")), err("file cannot be opened"));
}

TEST(EncodeFile, ContentTypeComesFromTheBytesBeforeTheName) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string type;
  };
  // Content that the sniffer recognises wins over the name: "data.JSON" holding text is
  // "text/plain". "report.pdf" and "junk.DOCX" hold bytes it does not recognise, so their
  // extensions decide, in any letter case. The sniffer has its own spellings, such as
  // "application/x-gzip" and "audio/wave", where the extension table says "application/gzip" and
  // "audio/wav". Literals with an embedded NUL carry the s suffix, without which the string would
  // end at the first one.
  const Case cases[] = {
      {"scan.bin", std::string(kPng), "image/png"},
      {"report.pdf", "\x01\x02\x03junk", "application/pdf"},
      {"data.JSON", "{\"a\": 1}\n", "text/plain"},
      {"page.txt", "<!doctype html><html>", "text/html"},
      {"doc", "%PDF-1.4\n", "application/pdf"},
      {"anim", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"photo", std::string(kJpeg), "image/jpeg"},
      {"pic", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"bundle", "PK\x03\x04\x14\0\0\0"s, "application/zip"},
      {"packed", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"song", "ID3\x04\0\0\0\0\0\x0A"s, "audio/mpeg"},
      {"voice", "OggS\0\x02\0\0"s, "application/ogg"},
      {"sound", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"font", "wOF2\0\1\0\0"s, "font/woff2"},
      {"bom", "\xEF\xBB\xBFhello", "text/plain"},
      {"junk", "\x13\x37\xC0\xDE\x01\x02", "application/octet-stream"},
      {"junk.DOCX", "\x13\x37\xC0\xDE\x01\x02",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"empty.PDF", "", "application/pdf"},
      {"empty", "", "application/octet-stream"},
      {"empty.no-such-extension", "", "application/octet-stream"},
      {"empty.", "", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write(c.name, c.bytes);
    const auto file = encodeFile(path, {}, false, 0, "");
    ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error().text();
    EXPECT_EQ(file->contentType, c.type) << c.name;
    EXPECT_EQ(file->name, c.name);
    // Decoding the result again shows that the bytes were sent unchanged, including those with
    // NULs and the empty file.
    EXPECT_EQ(base64Decode(file->base64).value_or("?"), c.bytes) << c.name;
  }
}

TEST(EncodeFile, RefusesAContentTypeOutsideTheAcceptList) {
  TempDir dir;
  const std::string pdf = dir.write("scan.pdf", "%PDF-1.7\n");
  const std::string jpeg = dir.write("scan.jpg", kJpeg);
  EXPECT_EQ(outcome(encodeFile(pdf, {}, false, 0, "image/*")),
            err("content type application/pdf is not accepted; expected image/*"));
  // The refusal quotes the accept list untrimmed, which is why two spaces follow "expected" and
  // one space ends the text.
  EXPECT_EQ(outcome(encodeFile(pdf, {}, false, 0, " image/png,IMAGE/* ")),
            err("content type application/pdf is not accepted; expected  image/png,IMAGE/* "));
  EXPECT_EQ(outcome(encodeFile(jpeg, {}, false, 0, "image/*")), "scan.jpg image/jpeg");
  EXPECT_EQ(outcome(encodeFile(pdf, {}, false, 0, "application/pdf, image/*")),
            "scan.pdf application/pdf");
}

TEST(DetectContentType, ExtensionIsTakenFromTheLastPathElement) {
  // These bytes sniff as octet-stream, so each answer in the table below comes from the extension.
  const std::string binary = "\x13\x37\xC0\xDE";
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  // "dir.png/file" has its only dot in the directory name, which must not count. "archive.tar.gz"
  // is judged by what follows the last dot.
  const Case cases[] = {
      {"/x/report.PDF", "application/pdf"},
      {"/x/archive.tar.gz", "application/gzip"},
      {"/x/dir.png/file", "application/octet-stream"},
      {"/x/sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"/x/slides.pptx",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"/x/clip.webm", "audio/webm"},
      {"/x/icon.ico", "image/vnd.microsoft.icon"},
      {"/x/module.mjs", "text/javascript"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(detectContentType(path, binary), type) << path;
  // Recognisable text decides before the name is looked at, so a CSV file comes out as
  // "text/plain" and not as the table's "text/csv".
  EXPECT_EQ(detectContentType("/x/data.csv", "a,b\n1,2\n"), "text/plain");
}

TEST(DetectContentType, SystemTableExtendsButNeverOverridesTheBuiltInEntries) {
  // The text covers an extension already built in, upper case, a tab as separator, a trailing
  // comment, a type without extensions and a blank line.
  const ExtensionTable table = buildExtensionTable(
      "# comment line\n"
      "image/x-other  png PNG\n"
      "application/x-thing\tTHING thg # trailing comment xyz\n"
      "application/x-bare\n"
      "   \n");
  EXPECT_EQ(table.at(".png"), "image/png");
  EXPECT_EQ(table.at(".thing"), "application/x-thing");
  EXPECT_EQ(table.at(".thg"), "application/x-thing");
  EXPECT_FALSE(table.contains(".xyz"));
  EXPECT_FALSE(table.contains(".#"));
  EXPECT_FALSE(table.contains(".comment"));

  // The skip comes after the checks on the hand-written text, so those run on every system; only
  // the lookups below depend on the real file.
  if (!fs::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types here";
  // ".odt" has no built-in entry, so the answer can only come from the system file.
  EXPECT_EQ(detectContentType("/x/letter.odt", "\x13\x37\xC0\xDE"),
            "application/vnd.oasis.opendocument.text");
  // The system file says audio/x-wav and application/xml.
  EXPECT_EQ(detectContentType("/x/sound.wav", "\x13\x37\xC0\xDE"), "audio/wav");
  EXPECT_EQ(detectContentType("/x/data.xml", "\x13\x37\xC0\xDE"), "text/xml");
}

TEST(AcceptedContentType, Table) {
  struct Case {
    std::string_view type;
    std::string_view accept;
    bool want;
  };
  const Case cases[] = {
      {"application/pdf", "", true},
      {"application/pdf", " \t\n", true},
      {"image/png", "image/*", true},
      {"application/pdf", "image/*", false},
      {"application/pdf", "application/pdf, image/*", true},
      {"image/jpeg", "application/pdf, image/*", true},
      {"image/png", " image/png ", true},
      {"image/png", "IMAGE/PNG", false},
      {"image/png", "image/pn", false},
      {"image/png", "image", false},
      {"image/png", "*/*", false},
      {"image/png", "*", false},
      {"image/png", "image/", false},
      {"image/png", "application/pdf,", false},
      {"image/png", ",,image/png", true},
      {"text/plain", "text/*,", true},
      {"imagex/png", "image/*", false},
  };
  for (const auto& [type, accept, want] : cases) {
    EXPECT_EQ(acceptedContentType(type, accept), want) << type << " against " << accept;
  }
}

// ---- The request object -------------------------------------------------------------

// A product whose request schema has an image field "photo" (at most 100 bytes), a
// required text "text", a PDF field "doc" with no limit of its own, and "note".
Product photoProduct(std::string schema = R"([
    {"name": "photo", "label": "Photo", "type": "file", "required": true,
     "accept": "image/*", "maxBytes": 100},
    {"name": "text", "label": "Text", "type": "string", "required": true},
    {"name": "doc", "label": "Document", "type": "file", "accept": "application/pdf"},
    {"name": "note", "label": "Note", "type": "string"}])") {
  Product p;
  p.ID = "prod_photo";
  p.Slug = "photo-check";
  p.Version = 1;
  p.RequestSchema = std::move(schema);
  return p;
}


boost::json::object params(std::string_view json) { return boost::json::parse(json).as_object(); }

// Attachments are listed in the key order of the map, so "doc" comes before "photo" however the
// case wrote them.
std::string outcome(const Result<RequestObject>& r) {
  if (!r) return "error: " + r.error().text();
  std::string files;
  for (const auto& [name, file] : r->files) {
    files += " " + name + "=" + file.Name + "(" + file.ContentType + ")";
  }
  return "ok" + files;
}

TEST(BuildInput, ParametersPassUnchangedAndFilesBecomeAttachments) {
  TempDir dir;
  const std::string png = dir.write("shots/IMG_0001.png", kPng);
  dir.link("photo.jpg", png);
  // "unlisted" has no definition and "note" is null; both must come through untouched, since
  // buildInput copies the parameters whole.
  const auto given = params(R"({"text": "hi", "unlisted": {"deep": [1, 2.5, null]}, "note": null})");
  // A default FileAccess has no roots and is not restricted, so any existing path may be read.
  const auto built = buildInput(FileAccess{}, given, {{"photo", dir / "photo.jpg"}},
                                photoProduct());
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->parameters, given);
  ASSERT_EQ(built->files.size(), 1u);
  const encodedFile& photo = built->files.at("photo");
  EXPECT_EQ(photo.Name, "IMG_0001.png");
  EXPECT_EQ(photo.ContentType, "image/png");
  EXPECT_EQ(photo.Base64, base64Encode(kPng));
}

TEST(BuildInput, RefusalsInTheirOrder) {
  TempDir dir;
  const std::string png = dir.write("data/a.png", kPng);
  const std::string pdf = dir.write("data/a.pdf", "%PDF-1.7\n");
  // One byte above the limit of 100 that the photo field sets, and far below the default, so the
  // refusal shows that the field's own limit is applied.
  const std::string big = dir.sparse("data/big.png", 101);
  const std::string outside = dir.write("elsewhere/b.png", kPng);
  const std::vector<std::string> roots{dir / "data"};
  struct Case {
    std::string name;
    std::string parameters;
    std::map<std::string, std::string> files;
    std::string want;
    // Cases that leave the product out get the usual photo schema; the others pass a schema of
    // their own.
    Product product = photoProduct();
  };
  // Many cases hold two faults at once, and the error shows which check runs first. An inline file
  // field is reported although its path "/does/not/exist" could not be read, so parameters are
  // checked before files. A file outside the roots is reported although "text" is missing, so
  // required fields come last. Where a name is defined twice, the last definition decides whether
  // a file may be attached, but a file type in either one forbids an inline value.
  const Case cases[] = {
      {"file field given inline, even as null", R"({"text": "t", "photo": null})",
       {{"photo", "/does/not/exist"}},
       "error: file field \"photo\" must be supplied through the files map"},
      {"file field given as a ready attachment", R"({"text": "t", "doc": {"name": "a.pdf"}})",
       {{"photo", png}}, "error: file field \"doc\" must be supplied through the files map"},
      {"file for a text field", R"({})", {{"text", png}},
       "error: \"text\" is not a file field in this service"},
      {"file for an unknown field", R"({"text": "t"})", {{"pho\"to", png}},
       "error: \"pho\\\"to\" is not a file field in this service"},
      {"file outside the roots", R"({"text": "t"})", {{"photo", outside}},
       "error: file field \"photo\": file is outside the configured MCP file roots"},
      {"file above the field's limit", R"({"text": "t"})", {{"photo", big}},
       "error: file field \"photo\": file is 101 bytes; maximum is 100"},
      {"content type not accepted", R"({"text": "t"})", {{"photo", pdf}},
       "error: file field \"photo\": content type application/pdf is not accepted; expected "
       "image/*"},
      {"bad file reported before a missing required field", R"({})", {{"photo", outside}},
       "error: file field \"photo\": file is outside the configured MCP file roots"},
      {"required text missing", R"({"note": "n"})", {{"photo", png}},
       "error: required field \"text\" is missing"},
      {"required file missing", R"({"text": "t"})", {}, "error: required field \"photo\" is missing"},
      {"required field given as null", R"({"text": null})", {{"photo", png}},
       "ok photo=a.png(image/png)"},
      {"two files", R"({"text": "t"})", {{"photo", png}, {"doc", pdf}},
       "ok doc=a.pdf(application/pdf) photo=a.png(image/png)"},
      {"no schema passes anything through", R"({"x": 1, "photo": "inline"})", {},
       "ok", photoProduct("  ")},
      {"no schema has no file fields", R"({})", {{"photo", png}},
       "error: \"photo\" is not a file field in this service", photoProduct("")},
      {"invalid schema", R"({})", {}, "error: service requestSchema is invalid",
       photoProduct("{\"name\": \"photo\"}")},
      {"the last definition of a name decides an attachment", R"({})", {{"photo", png}}, "ok photo=a.png(image/png)",
       photoProduct(R"([{"name": "photo", "type": "string"}, {"name": "photo", "type": "file"}])")},
      {"a later text definition makes it no file field", R"({})", {{"photo", png}},
       "error: \"photo\" is not a file field in this service",
       photoProduct(R"([{"name": "photo", "type": "file"}, {"name": "photo", "type": "string"}])")},
      {"every definition forbids an inline file", R"({"photo": "x"})", {},
       "error: file field \"photo\" must be supplied through the files map",
       photoProduct(R"([{"name": "photo", "type": "file"}, {"name": "photo", "type": "string"}])")},
      {"a list of files is not a file field", R"({})", {{"shots", png}},
       "error: \"shots\" is not a file field in this service",
       photoProduct(R"([{"name": "shots", "type": "array", "items": {"name": "shot", "type": "file"}}])")},
      {"type compared byte for byte", R"({})", {{"photo", png}},
       "error: \"photo\" is not a file field in this service",
       photoProduct(R"([{"name": "photo", "type": "File"}])")},
  };
  // FileAccess only views the roots, so the vector declared above has to live until the loop ends.
  const FileAccess access{roots, true};
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(buildInput(access, params(c.parameters), c.files, c.product)), c.want)
        << c.name;
  }
}

TEST(BuildInput, ARestrictedClientWithoutRootsReadsNoFile) {
  TempDir dir;
  // The file must exist even for the refusal, because a path is resolved before the absence of
  // roots is noticed.
  const std::string png = dir.write("a.png", kPng);
  EXPECT_EQ(outcome(buildInput(FileAccess{{}, true}, params(R"({"text": "t"})"),
                               {{"photo", png}}, photoProduct())),
            "error: file field \"photo\": " + std::string(kNoRoot));
  // The same call without the restriction succeeds, so the flag alone makes the difference when no
  // root is configured.
  EXPECT_EQ(outcome(buildInput(FileAccess{}, params(R"({"text": "t"})"),
                               {{"photo", png}}, photoProduct())),
            "ok photo=a.png(image/png)");
}

}  // namespace
}  // namespace quarnel
