/*
 * Checks the walk that turns copied paths into a flat list of records, and the server that answers
 * a peer's size and range requests from such a list. The walk tests pass their own output vector
 * and visited set, and the caller decides how long both live. The server tests go through one
 * fixture: a list is served, a connection fetches its descriptor, and requests then name a file by
 * its index in that list. Fetching matters, because it decides which of the older lists a
 * connection may still read. Error texts are compared in full in most places, so rewording a
 * message breaks these tests.
 */
#include "clipboard/local_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/clipboard/temp_dir.hpp"

namespace clipboard {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names_of(const std::vector<LocalFile>& files) {
  std::vector<std::string> n;
  for (const LocalFile& f : files) n.push_back(f.name);
  return n;
}

TEST(LocalFileWalk, ListsAFolderInPreOrderOnce) {
  TempDir t;
  write_file(t / "Docs/sub/a.txt", "abc");
  write_file(t / ".hidden", "x");
  ::chmod((t / ".hidden").c_str(), 0444);
  std::vector<LocalFile> files;
  // One set is shared by all three roots. The folder's walk has already recorded a.txt when it
  // comes up as a root of its own, so the second call succeeds and adds nothing.
  VisitedSet visited;
  // The folder and, in the same copy, a file inside it.
  for (const auto& root : {t / "Docs", t / "Docs/sub/a.txt", t / ".hidden"}) {
    ASSERT_TRUE(collect_local_files(t.path(), root, files, visited));
  }
  // Names are relative to the base passed to the walk and joined with '/'. The vector comparison
  // also fixes the order: a folder comes before what it holds.
  EXPECT_EQ(names_of(files), (std::vector<std::string>{"Docs", "Docs/sub", "Docs/sub/a.txt", ".hidden"}));
  // The display path is the absolute path without its leading slash and with backslashes:
  // "/tmp/d/a.txt" would become "tmp\d\a.txt".
  std::string display = (t / "Docs/sub/a.txt").string().substr(1);
  std::replace(display.begin(), display.end(), '/', '\\');
  EXPECT_EQ(files[2].display_path, display);
  EXPECT_EQ(files[2].size, 3u);
  EXPECT_TRUE(files[2].normal);
  EXPECT_TRUE(files[0].is_dir);
  EXPECT_EQ(files[0].size, 0u);  // directory records carry no bytes
  EXPECT_FALSE(files[0].normal);
  EXPECT_TRUE(files[3].hidden);
  EXPECT_TRUE(files[3].read_only);
  EXPECT_FALSE(files[3].normal);
  // Hidden is the name's own dot, not a dot anywhere in the path.
  TempDir dotted;
  write_file(dotted / ".cache/visible.txt", "v");
  std::vector<LocalFile> more;
  ASSERT_TRUE(collect_local_files(dotted / ".cache", dotted / ".cache/visible.txt", more, visited));
  // at(0) throws if the walk added no record, so an empty list fails the test instead of reading
  // past the end.
  EXPECT_FALSE(more.at(0).hidden);
}

TEST(LocalFileWalk, RefusesWhatMustNotReachAPeer) {
  TempDir t;
  stdfs::create_directory(t / "loop");
  // The first argument is what the link points to, so loop/back leads to its own parent and a walk
  // that followed it blindly would not end.
  stdfs::create_directory_symlink(t / "loop", t / "loop/back");
  // The target "nowhere" is never created, which gives the walk a link whose metadata cannot be
  // read.
  stdfs::create_symlink(t / "nowhere", t / "dangling");
  struct Case {
    stdfs::path base, path;
    std::string want;
  };
  // Each case pairs a base and a root with the expected error text, where "ok" stands for success.
  // In the first case the root exists but lies beside the base, not under it.
  const std::vector<Case> cases = {
      {t / "other", t / "loop", "invalid request: clipboard file path is outside its relative root"},
      {t.path(), t / "dangling", "failure to read file metadata or content, path: " + (t / "dangling").string() +
                                     ", err: No such file or directory"},
      {t.path(), t / "loop", "ok"},  // the link back to its parent is the same folder: walked once
  };
  for (const Case& c : cases) {
    std::vector<LocalFile> files;
    // Both containers are new for each case, so a path visited in one case cannot be skipped in
    // the next.
    VisitedSet visited;
    auto s = collect_local_files(c.base, c.path, files, visited);
    EXPECT_EQ(s ? "ok" : s.error(), c.want) << c.path;
  }
  std::vector<LocalFile> files;
  VisitedSet visited;
  ASSERT_TRUE(collect_local_files(t.path(), t / "loop", files, visited));
  // The link leaves no record of its own: "loop/back" is missing from the list, not listed as an
  // empty folder.
  EXPECT_EQ(names_of(files), (std::vector<std::string>{"loop"}));
}

TEST(LocalFileWalk, NameLimitCountsUtf16Units) {
  TempDir t;
  // 63 characters above U+FFFF are 126 units each folder (and 252 bytes, under the system's name limit).
  std::string wide;
  for (int i = 0; i < 63; ++i) wide += "\xF0\x9F\x98\x80";
  write_file(t / wide / wide / "abcde", "");   // 126 + 1 + 126 + 1 + 5 = 259 units
  write_file(t / wide / wide / "abcdef", "");  // 260 units
  const auto walk = [&](const stdfs::path& root) {
    std::vector<LocalFile> files;
    VisitedSet visited;
    auto s = collect_local_files(t.path(), root, files, visited);
    return s ? std::string("ok") : s.error();
  };
  EXPECT_EQ(walk(t / wide / wide / "abcde"), "ok");
  EXPECT_EQ(walk(t / wide / wide / "abcdef"), "invalid request: clipboard file name exceeds 259 UTF-16 code units");
  // Starting at the outer folder reaches both files. One name over the limit fails the whole walk,
  // although "abcde" beside it would fit.
  EXPECT_EQ(walk(t / wide), "invalid request: clipboard file name exceeds 259 UTF-16 code units");
  // ASCII takes one unit per character and the separator counts too: 200 + 1 + 58 = 259, exactly
  // the limit.
  write_file(t / std::string(200, 'a') / std::string(58, 'b'), "");  // 259 units
  EXPECT_EQ(walk(t / std::string(200, 'a')), "ok");
}

// A peer's requests against a served list.
class LocalFileServerTest : public ::testing::Test {
 protected:
  // Hands the server predictable 16-byte ids that differ in the first byte: 1 for the first call,
  // 2 for the second. They would repeat after 256 calls, far more than a test makes.
  LocalFileServerTest()
      : server_([this] {
          std::array<uint8_t, 16> id{};
          id[0] = static_cast<uint8_t>(++ids_);
          return id;
        }) {}

  // Builds a request for file bytes, with the 64-bit offset split into two 32-bit halves. The list
  // id is left unset, so the server has to choose the list from the connection.
  ContentsRequest range(int32_t index, uint64_t offset, uint32_t length) {
    ContentsRequest r;
    r.stream_id = 5;
    r.list_index = index;
    r.dw_flags = 2;
    r.n_position_low = static_cast<uint32_t>(offset);
    r.n_position_high = static_cast<uint32_t>(offset >> 32);
    r.cb_requested = length;
    return r;
  }
  // The last result: the bytes answered, or the error text.
  std::string answer(int32_t conn, const ContentsRequest& r) {
    // One request may yield several messages. The answer to the request itself is the last one,
    // after a possible list of files.
    auto results = server_.handle_file_contents_request(conn, r);
    if (results.empty()) return "nothing";
    auto& last = results.back();
    if (!last) return last.error();
    const kmr::CliprdrFileContentsResponse& resp = last->file_contents_response();
    EXPECT_EQ(resp.stream_id, r.stream_id);
    // The length is passed explicitly because an answer can contain zero bytes, at which a C
    // string would end.
    return std::string(reinterpret_cast<const char*>(resp.requested_data.data()), resp.requested_data.size());
  }

  int ids_ = 0;
  TempDir t_;
  // Declared after ids_ and t_, so it is destroyed before them: the counter its id callback uses
  // and the folder it reads from both outlive it.
  LocalFileServer server_;
};

TEST_F(LocalFileServerTest, ServesRangesSizesAndTheFileListWithRelativeNames) {
  write_file(t_ / "Docs/sub/a.txt", "hello world");
  write_file(t_ / "Docs/b.txt", "");
  ASSERT_TRUE(server_.serve_clipboard_file_list({t_ / "Docs"}));
  auto block = server_.file_list_descriptor_for_conn(1);
  auto files = parse_file_group_descriptor(std::span(block.data(), block.size()), 1);
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  // The index of a.txt is looked up by name because the order of siblings is not assumed here; -1
  // remains if the file is missing and stops the test below.
  int32_t a = -1;
  for (size_t i = 0; i < files->size(); ++i) {
    names.push_back((*files)[i].path);
    if ((*files)[i].path == "Docs/sub/a.txt") a = static_cast<int32_t>(i);
  }
  ASSERT_GE(a, 0);
  EXPECT_EQ((*files)[0].path, "Docs");
  EXPECT_EQ((*files)[0].list_hash, server_.current_hash());

  ContentsRequest size;
  size.dw_flags = 1;
  size.list_index = a;
  // A size is answered as eight bytes, lowest first: "hello world" has 11 bytes, hence 0x0b and
  // seven zeros. The explicit length keeps those zeros in the expected string.
  EXPECT_EQ(answer(1, size), std::string("\x0b\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(answer(1, range(a, 6, 100)), "world");  // clipped to the rest
  EXPECT_EQ(answer(1, range(a, 0, 5)), "hello");    // seek back
  // An offset equal to the size is a valid end of file and gives no bytes; one further, 12 of 11,
  // is an error.
  EXPECT_EQ(answer(1, range(a, 11, 5)), "");
  EXPECT_EQ(answer(1, range(a, 12, 5)), "invalid request: invalid reading offset requested from conn: 1");
  // Index 0 is the folder, which has no bytes to read. Only the first 48 and last 21 characters
  // are compared, as the text between them depends on the temporary path.
  EXPECT_EQ(answer(1, range(0, 0, 5)).substr(0, 48), "failure to read file metadata or content, path: ");
  EXPECT_EQ(answer(1, range(0, 0, 5)).substr(answer(1, range(0, 0, 5)).size() - 21), "file handle not found");
  EXPECT_EQ(answer(1, range(99, 0, 5)), "invalid request: invalid file index 99 requested from conn: 1");
  EXPECT_EQ(answer(1, range(-1, 0, 5)), "invalid request: invalid file index -1 requested from conn: 1");
  ContentsRequest bad = size;
  bad.dw_flags = 3;
  EXPECT_EQ(answer(1, bad), "invalid request: got invalid FileContentsRequest, dw_flats: 3");

  // The first file's first range is preceded by the list of regular files.
  int32_t first_file = 0;
  while ((*files)[static_cast<size_t>(first_file)].is_dir) ++first_file;
  auto results = server_.handle_file_contents_request(1, range(first_file, 0, 1));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0]);
  const kmr::CliprdrFiles& listed = results[0]->files();
  // The descriptor also lists Docs and Docs/sub; this message leaves both folders out.
  ASSERT_EQ(listed.files.size(), 2u);
  for (const kmr::CliprdrFile& f : listed.files) {
    EXPECT_TRUE(f.name == "Docs/sub/a.txt" || f.name == "Docs/b.txt") << f.name;
    EXPECT_EQ(f.size, f.name == "Docs/b.txt" ? 0u : 11u);
  }
}

TEST_F(LocalFileServerTest, ServesExactlySixteenMebibytesAtOnce) {
  // One byte more than the limit, so that a request can exceed it without being shortened by the
  // end of the file.
  write_file(t_ / "big", std::string(kMaxFileContentsLength + 1, 'z'));
  ASSERT_TRUE(server_.serve_clipboard_file_list({t_ / "big"}));
  EXPECT_EQ(answer(1, range(0, 0, static_cast<uint32_t>(kMaxFileContentsLength))).size(), kMaxFileContentsLength);
  EXPECT_EQ(answer(1, range(0, 0, static_cast<uint32_t>(kMaxFileContentsLength + 1))),
            "invalid request: file contents request of 16777217 bytes exceeds the 16777216 byte limit, conn: 1");
  // The length is cut to what the file still holds before it is compared with the limit. From
  // offset 16777216 one byte is left, so even the largest 32-bit length is accepted.
  EXPECT_EQ(answer(1, range(0, kMaxFileContentsLength, 0xFFFFFFFFu)), "z");
}

TEST_F(LocalFileServerTest, OlderListsStayServableForTheirPeers) {
  write_file(t_ / "a", "list A");
  ASSERT_TRUE(server_.serve_clipboard_file_list({t_ / "a"}));
  // Fetching the descriptor is what ties list A to connection 7; the later lookups depend on it.
  const auto fetched = server_.file_list_descriptor_for_conn(7);
  ASSERT_FALSE(fetched.empty());
  const uint32_t list_a = server_.current_hash();
  // The same plain file, unchanged, keeps its list.
  ASSERT_TRUE(server_.serve_clipboard_file_list({t_ / "a"}));
  EXPECT_EQ(server_.current_hash(), list_a);
  const auto newer = [&](int n) {
    write_file(t_ / ("n" + std::to_string(n)), "newer");
    ASSERT_TRUE(server_.serve_clipboard_file_list({t_ / ("n" + std::to_string(n))}));
  };
  newer(1);
  newer(2);
  ContentsRequest by_id = range(0, 0, 100);
  by_id.have_clip_data_id = true;
  // The hash is unsigned but the request field is signed, so large hashes travel as negative
  // numbers. The expected error text below is built from the signed value for the same reason.
  by_id.clip_data_id = static_cast<int32_t>(list_a);
  EXPECT_EQ(answer(7, by_id), "list A");
  EXPECT_EQ(answer(7, range(0, 0, 100)), "list A");  // without an id: the newest list it fetched
  EXPECT_EQ(answer(8, range(0, 0, 100)), "newer");   // a peer that fetched nothing: the current list
  const std::string not_available =
      "invalid request: file list " + std::to_string(by_id.clip_data_id) + " is not available to conn: ";
  // Knowing the id is not enough: connection 8 never fetched list A and is refused, while
  // connection 7 is served.
  EXPECT_EQ(answer(8, by_id), not_available + "8");
  newer(3);
  newer(4);
  EXPECT_EQ(answer(7, by_id), "list A");
  // List A survives four newer lists, n1 to n4, and the fifth pushes it out, even for the
  // connection that fetched it.
  newer(5);
  EXPECT_EQ(answer(7, by_id), not_available + "7");
}

TEST_F(LocalFileServerTest, AFileChangedAfterItsListWasReplacedIsRefused) {
  write_file(t_ / "a", "first");
  ASSERT_TRUE(server_.serve_clipboard_file_list({t_ / "a"}));
  ASSERT_FALSE(server_.file_list_descriptor_for_conn(7).empty());
  const auto list_a = static_cast<int32_t>(server_.current_hash());
  write_file(t_ / "b", "b");
  ASSERT_TRUE(server_.serve_clipboard_file_list({t_ / "b"}));
  // The new content also differs in length, 8 bytes against 5, so the change does not show in the
  // modification time alone.
  write_file(t_ / "a", "changed!");
  ContentsRequest r = range(0, 0, 100);
  r.have_clip_data_id = true;
  r.clip_data_id = list_a;
  std::string display = (t_ / "a").string().substr(1);
  std::replace(display.begin(), display.end(), '/', '\\');
  EXPECT_EQ(answer(7, r), "invalid request: file " + display + " changed since its list was sent");
  // Copied again and fetched, the same file is served as it now is.
  ASSERT_TRUE(server_.serve_clipboard_file_list({t_ / "a"}));
  ASSERT_FALSE(server_.file_list_descriptor_for_conn(7).empty());
  EXPECT_EQ(answer(7, range(0, 0, 100)), "changed!");
}

TEST_F(LocalFileServerTest, BuildErrorsKeepTheCurrentList) {
  write_file(t_ / "a", "kept");
  ASSERT_TRUE(server_.serve_clipboard_file_list({t_ / "a"}));
  const uint32_t hash = server_.current_hash();
  auto empty = server_.serve_clipboard_file_list({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "invalid request: empty file list");
  // One missing path fails the whole call, although the other path exists; no partial list takes
  // over.
  EXPECT_FALSE(server_.serve_clipboard_file_list({t_ / "a", t_ / "missing"}));
  EXPECT_EQ(server_.current_hash(), hash);
  EXPECT_EQ(answer(1, range(0, 0, 100)), "kept");
  // A server that has not been given a list answers with an empty block, not an error.
  LocalFileServer fresh;
  EXPECT_TRUE(fresh.file_list_descriptor_for_conn(1).empty());
}

}  // namespace
}  // namespace clipboard
