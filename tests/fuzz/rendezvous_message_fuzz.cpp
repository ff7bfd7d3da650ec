/*
 * Runs the shared record round trip on kmr::RendezvousMessage for each fuzz input.
 */
#include "kmr_common/rendezvous.hpp"
#include "tests/fuzz/record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_record<kmr::RendezvousMessage>(data, size);
}
