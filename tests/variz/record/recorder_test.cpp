/*
 * Drives the recorder with real encoder output and checks what lands on disk: names, modes, when a
 * file is kept, removed or replaced, and which events are sent. The encode helpers make short
 * streams, vf_of wraps their frames into messages, and the fixture supplies clocks that tests move
 * by hand, so seconds of recording need no waiting. Destroying a Recorder closes its file, which
 * is why several tests hold it in an inner scope before they look at the folder. ffprobe serves as
 * an independent reader, and checks that need it are left out when it is not installed. The last
 * test calls the muxer directly.
 */
#include "variz/record/recorder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <vector>

#include "dadodur/muxer.hpp"
#include "dadodur/native_encoder.hpp"
#include "kmr_common/log/log.hpp"
#include "variz/common/encoder_cfg.hpp"
#include "variz/common/aomcodec.hpp"
#include "variz/common/vpxcodec.hpp"

namespace variz::record {
namespace {

namespace fs = std::filesystem;
using Kind = RecordEvent::Kind;

// Key frame and delta frames of one real stream, encoded once per suite.
struct Stream {
  std::vector<kmr::EncodedVideoFrame> frames;  // [0] is a key frame
};

// Returns an empty stream when the encoder cannot be created; callers treat that as a reason to
// skip, not to fail.
Stream encode_h26x(const char* name, int n) {
  Stream s;
  auto enc = dadodur::Encoder::create(dadodur::EncodeContext{name, std::nullopt, 320, 240,
                                                            dadodur::encoder_pixfmt(name, kAvPixFmtNv12), 0, 30, 60,
                                                            1, 0, 500, -1, 1});
  if (!enc) return s;
  std::vector<uint8_t> yuv(static_cast<size_t>(enc->layout().length), 0);
  for (int i = 0; i < n; ++i) {
    // The pattern shifts by 13 levels from picture to picture, so delta frames have something to
    // encode. Byte 40 is 280, stored as 24, in picture 0 and 293, stored as 37, in picture 1.
    for (size_t k = 0; k < yuv.size(); ++k) yuv[k] = static_cast<uint8_t>(k * 7 + static_cast<size_t>(i) * 13);
    auto out = enc->encode(yuv, i * 33);
    // A picture that yields no output is passed over, so the stream can hold fewer than n frames.
    // Tests compare with frames.size() and not with n.
    if (!out.ok()) continue;
    for (auto& f : **out) {
      kmr::EncodedVideoFrame e;
      e.data = kmr_common::Bytes(std::move(f.data));
      e.key = f.key == 1;
      e.pts = f.pts;
      s.frames.push_back(std::move(e));
    }
  }
  return s;
}

Stream encode_vpx(VpxVideoCodecId codec, int n, uint32_t w = 320, uint32_t h = 240) {
  Stream s;
  auto enc = VpxEncoder::create(EncoderCfg(VpxEncoderConfig{w, h, 1.0f, codec, std::nullopt}), false);
  if (!enc.ok()) return s;
  auto fmt = enc.value()->yuvfmt();
  std::vector<uint8_t> yuv(yuv_layout_size(fmt), 0);
  for (int i = 0; i < n; ++i) {
    for (size_t k = 0; k < yuv.size(); ++k) yuv[k] = static_cast<uint8_t>(k * 3 + static_cast<size_t>(i) * 11);
    auto vf = enc.value()->encode_to_message(EncodeInput(std::span<const uint8_t>(yuv)), i * 33);
    if (!vf.ok()) continue;
    // The message keeps its frames in a list of their own for each codec, so the list read here
    // has to match the codec that was encoded.
    for (const auto& f : (codec == VpxVideoCodecId::VP9 ? vf->vp9s() : vf->vp8s()).frames) s.frames.push_back(f);
  }
  return s;
}

Stream encode_vp9(int n, uint32_t w = 320, uint32_t h = 240) { return encode_vpx(VpxVideoCodecId::VP9, n, w, h); }

Stream encode_av1(int n) {
  Stream s;
  auto enc = AomEncoder::create(EncoderCfg(AomEncoderConfig{320, 240, 1.0f, std::nullopt}), false);
  if (!enc.ok()) return s;
  std::vector<uint8_t> yuv(yuv_layout_size(enc.value()->yuvfmt()), 0);
  for (int i = 0; i < n; ++i) {
    for (size_t k = 0; k < yuv.size(); ++k) yuv[k] = static_cast<uint8_t>(k * 3 + static_cast<size_t>(i) * 11);
    auto vf = enc.value()->encode_to_message(EncodeInput(std::span<const uint8_t>(yuv)), i * 33);
    if (!vf.ok()) continue;
    for (const auto& f : vf->av1s().frames) s.frames.push_back(f);
  }
  return s;
}

// The list is set even when it is empty. Tests use that to name a codec, and so open a file,
// without giving a frame. Any format outside the four named cases is sent as H265.
kmr::VideoFrame vf_of(CodecFormat f, std::vector<kmr::EncodedVideoFrame> frames) {
  kmr::EncodedVideoFrames list;
  list.frames = std::move(frames);
  kmr::VideoFrame vf;
  switch (f) {
    case CodecFormat::VP8: vf.set_vp8s(std::move(list)); break;
    case CodecFormat::VP9: vf.set_vp9s(std::move(list)); break;
    case CodecFormat::AV1: vf.set_av1s(std::move(list)); break;
    case CodecFormat::H264: vf.set_h264s(std::move(list)); break;
    default: vf.set_h265s(std::move(list)); break;
  }
  return vf;
}

// Returns what the command printed and drops its exit status, so a command that fails silently
// looks like one with empty output.
std::string run_command(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Returns codec, width, height and frame count, such as "vp9,320,240,40". The count comes from
// reading the stream through, not from a header. Error output is mixed in on purpose: a damaged
// file then shows its message in the failed comparison.
std::string ffprobe(const fs::path& file) {
  const std::string cmd = "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                          "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + file.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

bool have_ffprobe() { return std::system("ffprobe -version > /dev/null 2>&1") == 0; }

// A recorder over a private folder with hand-driven clocks and an event log.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, since mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/variz_record_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  // Runs after the test body has ended, so a Recorder local to the test has already closed its
  // file when the folder goes.
  void TearDown() override { fs::remove_all(root_); }

  // The callbacks hold the fixture and read its clocks when called, so advance() also moves time
  // for a Recorder that already exists. Neither "rec" nor "sub" is there at first: the recorder
  // has to create both levels.
  RecordingContext ctx(std::string id = "123456789") {
    RecordingContext c;
    c.tx = [this](RecordEvent e) { events_.push_back(std::move(e)); };
    c.id = std::move(id);
    c.dir = (root_ / "rec" / "sub").string();
    c.display = 1;
    c.server = true;
    c.steady = [this] { return steady_; };
    c.wall = [this] { return wall_; };
    return c;
  }
  // Moves both clocks by the same step, as real time would, so durations and the time stamps in
  // file names stay in agreement.
  void advance(std::chrono::milliseconds d) {
    steady_ += d;
    wall_ += d;
  }
  // With the error code, a folder that was never created gives an empty list and no exception. The
  // order of a directory walk is unspecified, hence the sort.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "rec" / "sub", ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> k;
    for (const auto& e : events_) k.push_back(e.kind);
    return k;
  }

  fs::path root_;
  std::vector<RecordEvent> events_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
};

TEST_F(RecorderTest, FileNames) {
  // The slash, the colon, the control character and the quote each turn into one underscore. The
  // last two stand side by side, which gives the double underscore in "a_b_c__d".
  auto c = ctx("a/b:c\x01\"d");
  c.camera = true;
  c.display = 2;
  c.server = false;
  const std::string name = record_file_name(c, CodecFormat::H265, wall_);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(outgoing_a_b_c__d_\d{17}_camera2_h265\.mp4)"))) << name;
  c.server = true;
  c.camera = false;
  EXPECT_TRUE(std::regex_match(record_file_name(c, CodecFormat::VP9, wall_),
                               std::regex(R"(incoming_a_b_c__d_\d{17}_display2_vp9\.webm)")));
  EXPECT_NE(record_file_name(c, CodecFormat::AV1, wall_).find("_av1.webm"), std::string::npos);
}

class RecordCodecs : public RecorderTest, public ::testing::WithParamInterface<CodecFormat> {};

// A stream of a second and more is kept, readable by ffprobe, with private modes.
TEST_P(RecordCodecs, KeptFileIsReadable) {
  if (!have_ffprobe()) GTEST_SKIP() << "ffprobe is not installed";
  const CodecFormat f = GetParam();
  // Ten AV1 frames are enough: at 250 ms each they span 2.5 s on the fixture's clock, well past
  // the second a file must last to be kept.
  Stream s = f == CodecFormat::VP9   ? encode_vp9(40)
             : f == CodecFormat::VP8 ? encode_vpx(VpxVideoCodecId::VP8, 40)
             : f == CodecFormat::AV1 ? encode_av1(10)
                                     : encode_h26x(f == CodecFormat::H264 ? "libx264" : "libx265", 40);
  if (s.frames.empty()) GTEST_SKIP() << "no encoder for this format";
  {
    // The scope ends the recording. The FileFinished event and the complete file checked below
    // exist only once the Recorder is gone.
    Recorder r(ctx());
    for (auto& fr : s.frames) {
      ASSERT_TRUE(r.write_frame(vf_of(f, {fr}), 320, 240).ok());
      advance(std::chrono::milliseconds(250));  // the CBR encoder drops frames; the file must live 1 s
    }
  }
  auto fs_ = files();
  ASSERT_EQ(fs_.size(), 1u);
  EXPECT_EQ(kinds().front(), Kind::FileStarted);
  EXPECT_EQ(kinds().back(), Kind::FileFinished);
  EXPECT_EQ(events_.front().path, fs_[0].string());
  const std::string codec = f == CodecFormat::VP8    ? "vp8"
                            : f == CodecFormat::VP9  ? "vp9"
                            : f == CodecFormat::AV1  ? "av1"
                            : f == CodecFormat::H264 ? "h264"
                                                     : "hevc";
  EXPECT_EQ(ffprobe(fs_[0]), codec + ",320,240," + std::to_string(s.frames.size()));
  struct stat st {};
  ASSERT_EQ(::stat(fs_[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The parent folder was created by the recorder too and must be just as private as the file
  // inside it.
  ASSERT_EQ(::stat((root_ / "rec").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

class WebmCodecs : public RecorderTest, public ::testing::WithParamInterface<CodecFormat> {};

// A copy taken while the recording is still open, as a crash leaves it, plays
// up to its last second. (MP4 files keep their 2 s fragments.)
TEST_P(WebmCodecs, CopyOfAnOpenFileReadsToItsLastSecond) {
  if (!have_ffprobe()) GTEST_SKIP() << "ffprobe is not installed";
  const CodecFormat f = GetParam();
  constexpr int64_t kStepMs = 200;
  Stream s = f == CodecFormat::VP9   ? encode_vp9(40)
             : f == CodecFormat::VP8 ? encode_vpx(VpxVideoCodecId::VP8, 40)
                                     : encode_av1(10);
  // Two frames are the least that works: the loop below takes a remainder by size - 1, which must
  // not be zero.
  ASSERT_GE(s.frames.size(), 2u);
  // Stays alive past the copy below, so the copy is taken from a file that has not been closed.
  Recorder r(ctx());
  int64_t last = 0;
  // 10 s of the key frame and then its delta frames over and over: the
  // container is read, not the pictures.
  for (size_t i = 0; i < 50; ++i) {
    // Plays the key frame once and then cycles through the rest. With 40 frames, i = 39 takes
    // frame 39 and i = 40 goes back to frame 1, never to frame 0.
    auto fr = s.frames[i == 0 ? 0 : 1 + (i - 1) % (s.frames.size() - 1)];
    // The frames are reused, so their own times would jump back at each cycle, and a time that
    // goes back starts a new file. Fresh, rising times keep all 50 in one.
    fr.pts = last = static_cast<int64_t>(i) * kStepMs;
    ASSERT_TRUE(r.write_frame(vf_of(f, {fr}), 320, 240).ok());
    advance(std::chrono::milliseconds(kStepMs));
  }
  const fs::path copy = root_ / ("copy" + fs::path(r.current_file()->path).extension().string());
  fs::copy_file(r.current_file()->path, copy);
  const std::string out =
      run_command("ffprobe -v quiet -show_entries packet=pts_time -of csv=p=0 '" + copy.string() + "' 2>/dev/null");
  // Starts below zero so that a copy without any readable packet fails the check. The loop keeps
  // the largest time, whatever order the packets are printed in.
  double readable = -1;
  for (size_t pos = 0; pos < out.size();) {
    // A last line without a newline ends at the end of the text: find() then returns npos, which
    // min() cuts down to the size.
    const size_t end = std::min(out.find('\n', pos), out.size());
    if (end > pos) readable = std::max(readable, std::atof(out.substr(pos, end - pos).c_str()));
    pos = end + 1;
  }
  // The last frame is at 49 * 200 = 9800 ms, so the copy must be readable to at least 8600 ms: one
  // second may still be unwritten, plus one step for the spacing of the frames.
  const int64_t at_least = last - 1000 - kStepMs;
  EXPECT_GE(readable * 1000, static_cast<double>(at_least)) << "last written at " << last << " ms";
}

INSTANTIATE_TEST_SUITE_P(Formats, RecordCodecs,
                         ::testing::Values(CodecFormat::VP8, CodecFormat::VP9, CodecFormat::AV1, CodecFormat::H264,
                                           CodecFormat::H265),
                         [](const auto& p) { return std::string(codec_format_name(p.param)); });

INSTANTIATE_TEST_SUITE_P(Formats, WebmCodecs, ::testing::Values(CodecFormat::VP8, CodecFormat::VP9, CodecFormat::AV1),
                         [](const auto& p) { return std::string(codec_format_name(p.param)); });

TEST_F(RecorderTest, ExistingFolderIsMadePrivate) {
  fs::create_directories(root_ / "rec" / "sub");
  // Sets the mode outright, whatever the umask was, so the folder is open to others before the
  // recorder touches it.
  fs::permissions(root_ / "rec" / "sub", fs::perms(0755));
  Stream s = encode_vp9(1);
  ASSERT_FALSE(s.frames.empty());
  Recorder r(ctx());
  ASSERT_TRUE(r.write_frame(vf_of(CodecFormat::VP9, {s.frames[0]}), 320, 240).ok());
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "rec" / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RecorderTest, ShortOrEmptyRecordingsAreRemoved) {
  Stream s = encode_vp9(3);
  ASSERT_FALSE(s.frames.empty());
  {
    Recorder r(ctx());
    ASSERT_TRUE(r.write_frame(vf_of(CodecFormat::VP9, {s.frames[0]}), 320, 240).ok());
    // One millisecond short of a second, so the file is dropped although it holds a valid key
    // frame.
    advance(std::chrono::milliseconds(999));
  }
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::FileStarted, Kind::FramesWritten, Kind::FileRemoved}));
  events_.clear();
  {
    Recorder r(ctx());
    // An empty list still makes the file; nothing is written into it.
    ASSERT_TRUE(r.write_frame(vf_of(CodecFormat::H264, {}), 320, 240).ok());
    // Far longer than the minimum: time alone does not save a file that never got a frame.
    advance(std::chrono::seconds(5));
  }
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::FileStarted, Kind::FramesWritten, Kind::FileRemoved}));
}

TEST_F(RecorderTest, FirstNonKeyFrameIsRefused) {
  Stream s = encode_vp9(3);
  ASSERT_GE(s.frames.size(), 2u);
  ASSERT_FALSE(s.frames[1].key);
  Recorder r(ctx());
  auto first = r.write_frame(vf_of(CodecFormat::VP9, {s.frames[1]}), 320, 240);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "first frame is not key frame");
  // The file is already open when the frame is refused, hence the started event without a written
  // one. The refusal does not stick: the same recorder takes the key frame next.
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::FileStarted}));
  EXPECT_TRUE(r.write_frame(vf_of(CodecFormat::VP9, {s.frames[0]}), 320, 240).ok());
}

TEST_F(RecorderTest, NewFileOnSizeCodecOrPtsGoingBack) {
  Stream a = encode_vp9(2), b = encode_vp9(2, 640, 480);
  ASSERT_FALSE(a.frames.empty());
  ASSERT_FALSE(b.frames.empty());
  kmr_common::log::ScopedCapture cap;
  Recorder r(ctx());
  auto key = a.frames[0];
  key.pts = 100;
  ASSERT_TRUE(r.write_frame(vf_of(CodecFormat::VP9, {key}), 320, 240).ok());
  const std::string p1 = r.current_file()->path;
  ASSERT_TRUE(r.write_frame(vf_of(CodecFormat::VP9, {key}), 320, 240).ok()) << "equal pts stay";
  EXPECT_EQ(r.current_file()->path, p1);
  // Lets the current file grow past one second before the next switch closes it. Without these
  // pauses the files would be removed, and the three finished events counted at the end would not
  // come.
  advance(std::chrono::seconds(2));
  key.pts = 50;
  ASSERT_TRUE(r.write_frame(vf_of(CodecFormat::VP9, {key}), 320, 240).ok());
  EXPECT_TRUE(cap.contains("pts Some(100) -> 50, change record filename"));
  const std::string p2 = r.current_file()->path;
  EXPECT_NE(p2, p1);
  advance(std::chrono::seconds(2));
  auto big = b.frames[0];
  // Later than the 50 before it, so the new picture size is the one reason left for a new file.
  big.pts = 60;
  ASSERT_TRUE(r.write_frame(vf_of(CodecFormat::VP9, {big}), 640, 480).ok());
  const std::string p3 = r.current_file()->path;
  EXPECT_NE(p3, p2);
  advance(std::chrono::seconds(2));
  // An empty H264 list is enough to switch: the codec is compared before any frame is looked at.
  // This fourth file is still open when the events are counted.
  ASSERT_TRUE(r.write_frame(vf_of(CodecFormat::H264, {}), 640, 480).ok());
  EXPECT_EQ(fs::path(r.current_file()->path).extension(), ".mp4");
  // The three kept WebM files; the MP4 got no frame yet.
  const auto k = kinds();
  EXPECT_EQ(std::count(k.begin(), k.end(), Kind::FileStarted), 4);
  EXPECT_EQ(std::count(k.begin(), k.end(), Kind::FileFinished), 3);
}

TEST_F(RecorderTest, RawFramesAndFailures) {
  Recorder r(ctx());
  kmr::VideoFrame raw;
  raw.set_rgb(kmr::RGB{});
  auto e = r.write_frame(raw, 10, 10);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "unsupported frame type");
  // The raw frame is turned away before a file is made, so there is nothing to clean up.
  EXPECT_FALSE(r.current_file());
  kmr::Message other;
  // A message that carries no video frame is passed over without an error.
  EXPECT_TRUE(r.write_message(other, 10, 10).ok());

  // A folder that cannot be made fails the recorder for good.
  auto c = ctx();
  // Folders cannot be created under /proc, not even by root, so this fails for every user who runs
  // the test.
  c.dir = "/proc/no/such/dir";
  Recorder bad(c);
  EXPECT_FALSE(bad.write_frame(vf_of(CodecFormat::VP9, {}), 320, 240).ok());
  auto again = bad.write_frame(vf_of(CodecFormat::VP9, {}), 320, 240);
  ASSERT_FALSE(again.ok());
  // The text shows that the second call stops at the remembered failure and does not try the
  // folder again.
  EXPECT_EQ(again.error(), "check failed");
}

// ------------------------------------------------------------------ muxer

TEST_F(RecorderTest, MuxerTimeline) {
  Stream s = encode_h26x("libx264", 3);
  if (s.frames.size() < 3) GTEST_SKIP() << "libx264 is not in this libavcodec";
  const std::string path = (root_ / "t.mp4").string();
  ASSERT_TRUE(dadodur::create_private_file(path).ok());
  void* m = dadodur_new_muxer(path.c_str(), 320, 240, 0, 30);
  ASSERT_NE(m, nullptr);
  const auto& d1 = s.frames[1].data;
  // A delta frame before the first key frame gives -2. It does not start the timeline either: the
  // key frame that follows still lands at zero.
  EXPECT_EQ(dadodur_write_video_frame(m, d1.data(), static_cast<int32_t>(d1.size()), 500, 0), -2);
  const auto& d0 = s.frames[0].data;
  EXPECT_EQ(dadodur_write_video_frame(m, d0.data(), static_cast<int32_t>(d0.size()), 500, 1), 0);
  // Repeats the time 500, which would give two packets the same time. The muxer moves it on by one
  // frame at 30 frames a second, 1000 / 30 = 33 ms.
  EXPECT_EQ(dadodur_write_video_frame(m, d1.data(), static_cast<int32_t>(d1.size()), 500, 0), 0);  // +33
  const auto& d2 = s.frames[2].data;
  EXPECT_EQ(dadodur_write_video_frame(m, d2.data(), static_cast<int32_t>(d2.size()), 600, 0), 0);
  EXPECT_EQ(dadodur_write_tail(m), 0);
  dadodur_free_muxer(m);
  if (!have_ffprobe()) return;
  std::string out;
  const std::string cmd = "ffprobe -v error -show_entries packet=pts_time -of csv=p=0 '" + path + "'";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[64];
    while (fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // Times count from the first key frame: 500 becomes 0, the repeated 500 becomes 0.033, and 600
  // becomes 0.100.
  EXPECT_EQ(out, "0.000000\n0.033000\n0.100000\n");

  // A frame rate of 0 is accepted when the muxer is made and reported as -3 at the first write,
  // even for a key frame.
  void* zero = dadodur_new_muxer((root_ / "z.mp4").c_str(), 320, 240, 0, 0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(dadodur_write_video_frame(zero, d0.data(), static_cast<int32_t>(d0.size()), 0, 1), -3);
  dadodur_write_tail(zero);
  dadodur_free_muxer(zero);
  // The explicit length 7 keeps the zero byte inside the string. Read as a C string the path would
  // end after "a" and name another file, so creation has to refuse it.
  EXPECT_FALSE(dadodur::Muxer::create(MuxerConfig{std::string("a\0b.mp4", 7), 320, 240, false, 30}));
}

}  // namespace
}  // namespace variz::record
