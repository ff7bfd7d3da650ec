// Helpers of the file-layer tests: a temporary folder, small file I/O, and a
// keyed loopback Stream pair (key-exchange version 1) over real TCP.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/stream.hpp"
#include "tests/support/read_file.hpp"

namespace base::fs::testing {

namespace stdfs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "kmr-fs-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  stdfs::path path_;
};

inline void write_file(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

using marivolte::testing::read_file;

inline void set_mtime(const stdfs::path& p, time_t secs) {
  struct timespec t[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

inline time_t mtime_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim.tv_sec;
}

// Both ends of one loopback TCP connection, keyed as after a version-1 key exchange.
struct StreamPair {
  std::optional<kmr_common::Stream> a, b;
};

inline kmr_common::KeyExchangeTranscript test_transcript() {
  kmr_common::KeyExchangeTranscript t;
  t.first_public_key.assign(32, 1);
  t.second_public_key.assign(32, 2);
  t.offered_version = t.version = 1;
  return t;
}

inline kmr_common::Stream keyed(boost::asio::ip::tcp::socket s, bool initiator) {
  kmr_common::Stream st(std::move(kmr_common::FramedStream::from_socket(std::move(s))).value());
  std::array<uint8_t, 32> key{};
  key.fill(7);
  EXPECT_TRUE(st.set_key_for_version(kmr_common::SecretKey32(key), initiator, test_transcript()).ok());
  st.set_packet_limit(kmr_common::kMaxFrameLength);
  return st;
}

inline StreamPair stream_pair(boost::asio::io_context& io) {
  using boost::asio::ip::tcp;
  tcp::acceptor acc(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket x(io), y(io);
  x.connect(acc.local_endpoint());
  acc.accept(y);
  StreamPair p;
  p.a.emplace(keyed(std::move(x), true));
  p.b.emplace(keyed(std::move(y), false));
  return p;
}

}  // namespace base::fs::testing
