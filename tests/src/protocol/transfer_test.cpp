/*
 * Checks the rules for clipboard items, file transfer and terminals on both the sending and the
 * receiving side. Payloads come from the helpers in zstd_fake.hpp: runs of one letter that shrink,
 * pseudo-random bytes that do not, and a compressor that fails. Most tests build a protocol
 * message, pass it to one rule and compare the answer; the folder removal test works on a real
 * temporary tree. Sizes are mostly tried at the limit and one past it, so a changed comparison
 * shows up at once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include "kmr_common/log/log.hpp"
#include "protocol/clipboard_rules.hpp"
#include "protocol/file_transfer_rules.hpp"
#include "protocol/terminal_rules.hpp"
#include "zstd_fake.hpp"

namespace marivolte::protocol {
namespace {

using kmr_common::Bytes;
using testing::compressible;
using testing::incompressible;
using testing::kCompress;
using testing::kDecompress;
using testing::kFailingCompress;
using F = kmr::ClipboardFormat;

// ---- Clipboard ----

TEST(ClipboardSend, CompressesOnlyWhenShorterAndNeverPng) {
  // Each case names the compressor as well, so the choice to send raw bytes is tested apart from
  // the reason for it: no gain, a format that is left alone, or a failure.
  struct Case {
    F format;
    Bytes content;
    CompressFn compress;
    bool want_compressed;
  };
  const Case cases[] = {
      {F::Text, Bytes::from_string("0123456789"), kCompress, false},  // zstd cannot shorten 10 bytes
      {F::Text, compressible(4096), kCompress, true},
      {F::ImagePng, compressible(4096), kCompress, false},
      {F::Html, compressible(4096), kFailingCompress, false},  // a failed compression sends the raw bytes
      {F::ImageRgba, incompressible(4096), kCompress, false},
  };
  for (const Case& c : cases) {
    kmr::Clipboard item = make_clipboard_item(c.format, c.content, c.compress);
    EXPECT_EQ(item.compress, c.want_compressed) << kmr_proto::to_i32(c.format);
    // Whenever the flag is off the content must be the original bytes, because the receiver
    // decodes by the flag alone.
    if (!c.want_compressed) {
      EXPECT_EQ(item.content, c.content);
    }
    auto back = usable_clipboard_item(item, kDecompress);
    // The RGBA item was made without width and height, so its 4096 bytes match no picture size and
    // the receiving check is left out for it.
    if (c.format != F::ImageRgba) {
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(back->content, c.content);
    }
  }
}

TEST(ClipboardSend, MultiOrSingleByPeer) {
  struct Case {
    const char* version;
    const char* platform;
    bool multi;
  };
  // Versions from 1.3.0 take several items, Android only from 1.3.3. iOS and an unnamed platform
  // get the single form even at 1.4.0.
  const Case cases[] = {{"1.3.0", "Windows", true}, {"1.2.9", "Windows", false}, {"1.4.0", "iOS", false},
                        {"1.4.0", "", false},       {"1.3.2", "Android", false}, {"1.3.3", "Android", true}};
  kmr::Clipboard text = make_clipboard_item(F::Text, Bytes::from_string("hi"), kCompress);
  kmr::Clipboard image = make_clipboard_item(F::ImagePng, Bytes::from_string("png"), kCompress);
  for (const Case& c : cases) {
    EXPECT_EQ(peer_takes_multi_clipboards(c.version, c.platform), c.multi) << c.version << c.platform;
    // The image comes first on purpose: for a peer that takes one item, the text has to be found
    // by its format and not by its place.
    auto m = clipboard_message_for_peer({image, text}, c.version, c.platform);
    ASSERT_TRUE(m);
    if (c.multi) {
      EXPECT_EQ(m->multi_clipboards().clipboards.size(), 2u);
    } else {
      EXPECT_EQ(m->clipboard(), text);
      EXPECT_FALSE(clipboard_message_for_peer({image}, c.version, c.platform));  // no text: nothing
    }
  }
}

TEST(ClipboardReceive, DropsBadItemsKeepsTheRest) {
  kmr::Clipboard rgba;
  rgba.format = F::ImageRgba;
  rgba.width = 2;
  rgba.height = 2;
  // 2 x 2 pixels of 4 bytes need 16 bytes. With 15, code that trusts the width and height would
  // read past the end, so the item is dropped.
  rgba.content = Bytes(std::vector<uint8_t>(15, 1));
  kmr::Clipboard good_rgba = rgba;
  good_rgba.content = Bytes(std::vector<uint8_t>(16, 1));
  kmr::Clipboard unknown;
  unknown.format = static_cast<F>(5);
  kmr::Clipboard broken;  // flagged compressed, but not a zstd frame
  broken.format = F::Text;
  broken.compress = true;
  broken.content = Bytes::from_string("not zstd");
  kmr::Clipboard text = make_clipboard_item(F::Text, compressible(1000), kCompress);

  kmr::MultiClipboards multi;
  // Bad items stand before, between and after good ones. One that fails must not stop the loop,
  // and the survivors keep their order.
  multi.clipboards = {rgba, good_rgba, unknown, broken, text};
  const auto items = usable_clipboard_items(multi, testing::kBoundedDecompress);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], good_rgba);
  EXPECT_EQ(items[1].content, compressible(1000));
  // The flag has to be cleared along with the decoding, or the next reader would try to decompress
  // plain content.
  EXPECT_FALSE(items[1].compress);
  // The single-item call reports the reason, whereas the list call above just leaves the item out.
  auto b = usable_clipboard_item(broken, kDecompress);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "Failed to decompress clipboard content");
}

// Items are decoded in order against one budget per message: the one that
// would pass it, and every one after it, is refused; the decoder never
// produces more than what is left.
TEST(ClipboardReceive, OneBudgetPerMessage) {
  const size_t KiB = 1024;
  kmr::Clipboard small = make_clipboard_item(F::Text, compressible(400 * KiB), kCompress);
  // 320 x 320 x 4 = 409600 bytes = 400 KiB, so the picture passes the size check and only the
  // budget can refuse it.
  kmr::Clipboard raw = make_clipboard_item(F::ImageRgba, incompressible(400 * KiB), kCompress, 320, 320);
  ASSERT_TRUE(small.compress);
  ASSERT_FALSE(raw.compress);
  struct Case {
    const char* name;
    std::vector<kmr::Clipboard> items;
    size_t kept;
  };
  // The budget is 1000 KiB. Two items of 400 KiB use 800, and the third would make 1200, so it is
  // refused. Raw content is charged with its own size.
  const Case cases[] = {
      {"all within", {small, small}, 2},
      {"the third would pass it", {small, small, small, small}, 2},
      {"a raw item counts too", {small, raw, small}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kmr_common::log::ScopedCapture logs;
    size_t most = 0;
    // The spy notes the largest limit handed to the decoder. A limit above the budget would mean
    // that too much may be decoded before the item is refused.
    const BoundedDecompressFn spy = [&](std::span<const uint8_t> d, size_t limit) {
      most = std::max(most, limit);
      return testing::kBoundedDecompress(d, limit);
    };
    kmr::MultiClipboards multi;
    multi.clipboards = c.items;
    const auto items = usable_clipboard_items(multi, spy, 1000 * KiB);
    EXPECT_EQ(items.size(), c.kept);
    EXPECT_LE(most, 1000 * KiB);
    // The log line must appear exactly when something was left out; 1024000 is 1000 KiB in bytes.
    EXPECT_EQ(logs.contains("past the 1024000 byte budget of one message"), c.kept < c.items.size());
  }
}

// A few kilobytes that stand for 80 MiB each: refused at the default budget
// without decoding past it.
TEST(ClipboardReceive, BombItemsAreRefused) {
  kmr::Clipboard bomb = make_clipboard_item(F::Text, compressible(size_t{80} << 20), kCompress);
  // These two checks hold up the premise. Were the item sent raw or large, the test would pass
  // without proving anything about small items that grow.
  ASSERT_TRUE(bomb.compress);
  ASSERT_LT(bomb.content.size(), size_t{64} << 10);
  kmr::MultiClipboards multi;
  // Fully decoded, the sixteen copies would take 16 x 80 = 1280 MiB.
  multi.clipboards.assign(16, bomb);
  kmr_common::log::ScopedCapture logs;
  EXPECT_TRUE(usable_clipboard_items(multi, testing::kBoundedDecompress).empty());
  EXPECT_TRUE(logs.contains("Refused 16 of 16 clipboard item(s)"));
}

TEST(FileContents, FailureAndTheOfferedFormats) {
  const kmr::Cliprdr fail = file_contents_failure(3);
  // The failure answer repeats the stream id of the request, so the asking side can match it, and
  // carries no data.
  EXPECT_EQ(fail.file_contents_response().msg_flags, 2);
  EXPECT_EQ(fail.file_contents_response().stream_id, 3);
  EXPECT_TRUE(fail.file_contents_response().requested_data.empty());
  const kmr::Cliprdr offer = file_format_list();
  const auto& formats = offer.format_list().formats;
  // Both formats are needed: one describes the files, the other delivers their bytes. The receiver
  // asks by the ids given here.
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].format, "FileGroupDescriptorW");
  EXPECT_EQ(formats[0].id, kFileGroupDescriptorWId);
  EXPECT_EQ(formats[1].format, "FileContents");
  EXPECT_EQ(formats[1].id, kFileContentsId);
}

// ---- File transfer ----

TEST(FileBlocks, UndecodableBlockIsAnError) {
  kmr::FileTransferBlock b;
  b.compressed = true;
  b.data = Bytes::from_string("garbage");
  auto r = block_data(b);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests whether the text starts with this prefix; what follows is left
  // open.
  EXPECT_EQ(r.error().rfind("Failed to decompress file block", 0), 0u) << r.error();
}

// A block carries at most 131072 bytes; a peer's larger one, raw or as a few
// bytes of zstd, is refused before more than that is decoded.
TEST(FileBlocks, LargerThanABlockIsRefused) {
  // Each size is tried raw and compressed, because the limit applies to the bytes after decoding
  // and not to what was sent.
  struct Case {
    const char* name;
    Bytes content;
    bool compressed;
    bool ok;
  };
  const Case cases[] = {
      {"a full block, raw", incompressible(kFileBlockSize), false, true},
      {"a full block, compressed", compressible(kFileBlockSize), true, true},
      {"one byte more, raw", incompressible(kFileBlockSize + 1), false, false},
      {"one byte more, compressed", compressible(kFileBlockSize + 1), true, false},
      {"a bomb", compressible(size_t{16} << 20), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kmr::FileTransferBlock b;
    b.compressed = c.compressed;
    // The frame is made with zstd directly, as a peer might do it, so the size rules of the own
    // sender do not get in the way.
    b.data = c.compressed ? testing::zstd_compress(c.content.span()) : c.content;
    auto r = block_data(b);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.content);
    } else {
      ASSERT_FALSE(r.ok());
      // Both ways give the same text, so the caller cannot and need not tell them apart.
      EXPECT_EQ(r.error(), "file block larger than 131072 bytes");
    }
  }
}

TEST(FileNames, CompressibleExtensions) {
  // Only the last extension counts, in any case of letters. "a.zip.txt" is therefore worth
  // compressing, and "zip" without a dot has no extension at all.
  for (const char* n : {"a.zip", "A.ZIP", "photo.JPG", "x.tgz", "y.7z", "dir/z.Xz"}) EXPECT_FALSE(file_name_compressible(n)) << n;
  for (const char* n : {"README", "a.tar", "a.txt", "zip", "a.zip.txt"}) EXPECT_TRUE(file_name_compressible(n)) << n;
}

TEST(FileCount, LimitOptionAndText) {
  kmr_common::log::ScopedCapture logs;
  // 0 does not mean unlimited: like an empty or unreadable value it falls back to 10000.
  EXPECT_EQ(max_files_limit("0"), 10000u);
  EXPECT_EQ(max_files_limit("25"), 25u);
  EXPECT_EQ(max_files_limit("lots"), 10000u);  // a typo does not lift the limit
  EXPECT_TRUE(logs.contains("file-transfer-max-files"));
  EXPECT_EQ(max_files_limit(""), 10000u);
  // The limit itself is allowed: 25 of 25 passes and 26 is the first count refused.
  EXPECT_TRUE(check_file_count(25, 25).ok());
  EXPECT_EQ(check_file_count(26, 25).error(),
            "file transfer rejected: too many files (26 files exceeds limit of 25). Adjust "
            "'file-transfer-max-files' option to increase limit.");
}

TEST(FileResume, GatesDecisionsAndOffsetWidth) {
  using FT = kmr::FileTransferSendRequest::FileType;
  // Versions are compared number by number. As plain text "1.1.10" would sort before "1.1.9" and
  // give the opposite answer. Printer jobs skip the step at any version.
  EXPECT_TRUE(uses_digest_step("1.1.10", FT::Generic));
  EXPECT_FALSE(uses_digest_step("1.1.9", FT::Generic));
  EXPECT_FALSE(uses_digest_step("1.5.5", FT::Printer));
  // The offset travels in 32 bits, and 4294967295 is the largest value that fits.
  EXPECT_EQ(resume_offset_blk(4294967295u), 4294967295u);
  EXPECT_EQ(resume_offset_blk(4294967296u), 0u);  // restart rather than wrap
}

TEST(FileRemoval, RecursiveReportsDoneOnlyWhenGone) {
  namespace fs = std::filesystem;
  // The process id in the name keeps runs at the same time out of each other's folder.
  const fs::path root = fs::temp_directory_path() / ("protocol_rm_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "a" / "empty");
  fs::create_directories(root / "b");
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // removal starts.
  std::ofstream(root / "b" / "keep.txt") << "x";
  // The link points to the folder with the file. It must be removed as a link; following it would
  // lead the removal into the target.
  fs::create_symlink(root / "b", root / "a" / "link");

  auto s = remove_dir_recursive(root);
  ASSERT_FALSE(s.ok());  // a regular file is never removed, so the folder stays
  EXPECT_TRUE(fs::exists(root / "b" / "keep.txt"));
  EXPECT_FALSE(fs::exists(root / "a"));  // empty folders and links are gone

  // With the one file gone, the same call now has only empty folders left and can finish.
  fs::remove(root / "b" / "keep.txt");
  EXPECT_TRUE(remove_dir_recursive(root).ok());
  EXPECT_FALSE(fs::exists(root));
}

// ---- Terminal ----

TEST(Terminal, ServiceIdSizeAndOutput) {
  DeterministicRandom rng(3);
  const std::string id = make_terminal_service_id(rng);
  // 39 characters are the prefix "ts_" and the 36 of a UUID.
  ASSERT_EQ(id.size(), 39u);
  EXPECT_EQ(id.substr(0, 3), "ts_");
  // Positions 14 and 19 of a UUID hold its version and variant: 4 for a random one, and one of 8,
  // 9, a or b.
  EXPECT_EQ(id[3 + 14], '4');
  EXPECT_NE(std::string("89ab").find(id[3 + 19]), std::string::npos);
  // The same seed gives the same id, so it is drawn from the generator passed in and from nothing
  // else.
  EXPECT_EQ(id, [] { DeterministicRandom r(3); return make_terminal_service_id(r); }());

  EXPECT_EQ(terminal_dimension(0), 1);
  EXPECT_EQ(terminal_dimension(24), 24);
  // Sizes are held between 1 and 65535. Cutting 65536 down to 16 bits would give 0 columns.
  EXPECT_EQ(terminal_dimension(65536), 65535);
  EXPECT_EQ(terminal_dimension(UINT32_MAX), 65535);

  // Output up to 512 bytes is sent as it is; 513 is the first size for which compression is tried.
  EXPECT_FALSE(encode_terminal_output(1, compressible(512), kCompress).compressed);
  const kmr::TerminalData big = encode_terminal_output(1, compressible(513), kCompress);
  EXPECT_TRUE(big.compressed);
  EXPECT_EQ(decode_terminal_output(big, kDecompress).value(), compressible(513));
  // Above 512 bytes the flag is still set only if compression worked and helped, so noise and a
  // failing compressor both end in raw output.
  EXPECT_FALSE(encode_terminal_output(1, incompressible(4096), kCompress).compressed);
  EXPECT_FALSE(encode_terminal_output(1, compressible(4096), kFailingCompress).compressed);
}

TEST(Terminal, ErrorTexts) {
  EXPECT_EQ(service_not_found("ts_x").error().message, "Terminal service ts_x not found");
  EXPECT_EQ(action_failed("Failed to open PTY").error().message, "Failed to handle action: Failed to open PTY");
  EXPECT_EQ(action_failed("x").error().terminal_id, 0);
}

TEST(FileResponses, DoneErrorsAndOneWay) {
  // -1 marks an error that belongs to the whole listing and not to a numbered file.
  EXPECT_EQ(listing_error(0, "Not exists").error().file_num, -1);
  kmr::FileAction send;
  send.mut_send().id = 9;
  // The refusal carries the id of the request, 9, so the peer can end the right job.
  auto r = one_way_refusal(send);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().error, "one-way-file-transfer-tip");
  EXPECT_EQ(r->error().id, 9);
  EXPECT_EQ(r->error().file_num, 0);
  // These actions must pass without a refusal. Each function selects one of them in a new
  // FileAction, so no earlier choice is left behind.
  for (auto fill : std::vector<std::function<void(kmr::FileAction&)>>{
           [](kmr::FileAction& a) { a.mut_receive(); }, [](kmr::FileAction& a) { a.mut_read_dir(); },
           [](kmr::FileAction& a) { a.mut_cancel(); }, [](kmr::FileAction& a) { a.mut_send_confirm(); }}) {
    kmr::FileAction a;
    fill(a);
    EXPECT_FALSE(one_way_refusal(a));
  }
  kmr::FileAction rename;
  // Besides send, changes to existing files such as a rename are refused too.
  rename.mut_rename().id = 2;
  EXPECT_TRUE(one_way_refusal(rename));
}

TEST(Terminal, OpenedAnswers) {
  const kmr::TerminalOpened n = terminal_opened(1, TerminalOpenKind::kNew, 42, "ts_a").opened();
  EXPECT_EQ(n.message, "Terminal opened");
  EXPECT_TRUE(n.success);
  // Replay is announced only when pending output exists; a new terminal has nothing to repeat.
  EXPECT_FALSE(n.replay_terminal_output);
  const kmr::TerminalOpened r = terminal_opened(1, TerminalOpenKind::kReattachedWithOutput, 42, "ts_a", {5}).opened();
  EXPECT_EQ(r.message, "Reconnected to existing terminal with pending output");
  EXPECT_TRUE(r.replay_terminal_output);
  EXPECT_EQ(r.persistent_sessions, std::vector<int32_t>{5});
  EXPECT_EQ(terminal_opened(1, TerminalOpenKind::kReattached, 42, "ts_a").opened().message,
            "Reconnected to existing terminal");
}

TEST(FileListings, TimesHiddenAndWindowsNames) {
  kmr::FileDirectory dir;
  dir.entries.emplace_back().name = "a\\b\\c.txt";
  // Copied before any call, because normalize_entry_names changes the entries in place.
  kmr::FileDirectory mac = dir;
  normalize_entry_names(mac, "Mac OS");
  // On a Mac a backslash is an ordinary character in a file name, so replacing it would name
  // another file. It is a separator only for a Windows peer.
  EXPECT_EQ(mac.entries[0].name, "a\\b\\c.txt");
  normalize_entry_names(dir, "Windows");
  EXPECT_EQ(dir.entries[0].name, "a/b/c.txt");
}

// The reading side's choice on the writer's digest (both directions).
TEST(FileResume, DecisionOnTheWritersDigest) {
  kmr::FileTransferDigest d;
  d.id = 5;
  d.file_num = 2;
  d.is_identical = true;
  d.transferred_size = 40;
  // The file is the same and 40 bytes have arrived, so the transfer goes on at 40.
  EXPECT_EQ(upload_decision(d, true, StandingChoice::kNone)->offset_blk(), 40u);
  EXPECT_FALSE(upload_decision(d, false, StandingChoice::kNone));  // ask the user
  EXPECT_TRUE(upload_decision(d, false, StandingChoice::kSkip)->skip());
  // Overwriting starts at 0 although 40 bytes are there: a standing choice of the user replaces
  // the resume.
  EXPECT_EQ(upload_decision(d, false, StandingChoice::kOverwrite)->offset_blk(), 0u);
  EXPECT_EQ(upload_decision(d, true, StandingChoice::kNone)->file_num, 2);
  kmr::FileTransferDigest differs = d;
  differs.is_identical = false;
  EXPECT_FALSE(upload_decision(differs, true, StandingChoice::kNone));  // a different file: ask
  kmr::FileTransferDigest huge = d;
  // 2 to the power of 33 does not fit the 32-bit offset, the limit that resume_offset_blk keeps.
  huge.transferred_size = uint64_t{1} << 33;
  EXPECT_EQ(upload_decision(huge, true, StandingChoice::kNone)->offset_blk(), 0u);  // restart, no wrap
}

}  // namespace
}  // namespace marivolte::protocol
