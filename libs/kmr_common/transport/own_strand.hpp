// A strand of its own for a task on a multi-threaded runtime.
//
// Every race of awaitables (`||`, timeout(), within()) must run on one
// strand: two legs finishing on two threads at once corrupt the race's
// cancellation state. A loop that runs on a strand and spawns one task per
// stream gives each task own_strand(ex): a strand on the thread pool beneath
// the loop's strand, so the streams still run side by side instead of one at
// a time behind the loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace kmr_common {

inline boost::asio::any_io_executor pool_beneath(boost::asio::any_io_executor ex) {
  namespace asio = boost::asio;
  for (;;) {
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = s->get_inner_executor();
    } else if (auto* a = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = a->get_inner_executor();
    } else {
      return ex;
    }
  }
}

inline boost::asio::strand<boost::asio::any_io_executor> own_strand(const boost::asio::any_io_executor& ex) {
  return boost::asio::make_strand(pool_beneath(ex));
}

}  // namespace kmr_common
