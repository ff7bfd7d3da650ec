// Round-trip check shared by the generated sample cases of every schema:
// write -> parse -> equal, size == bytes written, stable re-encoding, copies
// equal, and for schemas with a descriptor, libprotobuf reads our bytes and
// its own encoding reads back equal.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace kmr_proto::testing {

struct SampleCase {
  const char* name;
  kmr_common::Status (*run)();
};

inline void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

// Parses bytes with libprotobuf's dynamic message of type and serializes them again.
kmr_common::Result<kmr_common::Bytes> reencode_with_libprotobuf(const google::protobuf::Descriptor* type,
                                                                 const kmr_common::Bytes& bytes);

template <class T>
kmr_common::Status check_round_trip(const T& r) {
  using kmr_common::make_error;
  uint64_t size = r.compute_size();
  KMR_TRY_ASSIGN(kmr_common::Bytes bytes, r.write_to_bytes());
  if (bytes.size() != size || r.cached_size() != size) {
    return make_error("size " + std::to_string(size) + " but " + std::to_string(bytes.size()) + " bytes written");
  }
  KMR_TRY_ASSIGN(T back, T::parse_from_bytes(bytes));
  if (!(back == r)) return make_error("read back differs:\n  " + r.debug_string() + "\n  " + back.debug_string());
  KMR_TRY_ASSIGN(kmr_common::Bytes again, back.write_to_bytes());
  if (again != bytes) return make_error("re-encoding differs: " + bytes.hex() + " vs " + again.hex());
  T copy = r;
  if (!(copy == r)) return make_error("copy differs");
  if (r.debug_string().empty()) return make_error("empty debug form");
  if constexpr (requires { T::descriptor(); }) {
    KMR_TRY_ASSIGN(kmr_common::Bytes theirs, reencode_with_libprotobuf(T::descriptor(), bytes));
    KMR_TRY_ASSIGN(T from_theirs, T::parse_from_bytes(theirs));
    if (!(from_theirs == r)) return make_error("libprotobuf's encoding reads back differently: " + theirs.hex());
    if (size != 0 && r.text_format().empty()) return make_error("empty text form");
  }
  return {};
}

}  // namespace kmr_proto::testing
