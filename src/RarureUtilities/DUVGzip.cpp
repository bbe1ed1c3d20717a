#include "RarureUtilities/DUVGzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>

#include "dispatch/ThreadSafety.h"

namespace {

// Both directions stream through one fixed output buffer of this size; 16 KiB
// takes large payloads in far fewer zlib calls than 1 KiB steps would.
constexpr std::size_t kChunkSize = 16 * 1024;
constexpr std::uint64_t kMaxZlibLength = std::numeric_limits<uInt>::max();

void setError(ns::Error* error, std::int64_t code, ns::Dictionary userInfo = {}) {
  if (error) *error = ns::Error(DUVNSDataZlibErrorDomain, code, std::move(userInfo));
}

ns::Dictionary zlibStatusInfo(int status, const char* message) {
  ns::Dictionary info{{DUVNSDataZlibErrorKey, ns::Value(status)}};
  if (message) info[ns::NSLocalizedDescriptionKey] = ns::Value(message);
  return info;
}

void outputLimitError(ns::Error* error, std::size_t limit) {
  const auto shown = std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max());
  setError(error, DUVNSDataZlibErrorOutputLimitExceeded, {{DUVNSDataZlibOutputLimitKey, ns::Value(shown)}});
}

// Ends a zlib stream on every way out of a scope.
template <int (*End)(z_streamp)>
struct StreamGuard {
  z_stream* stream;
  ~StreamGuard() { End(stream); }
};

// Deflate's state (about 256 KiB) is kept for the next body and reset, not
// ended: giving it back to the system and faulting it in again costs a small
// body several times what compressing it does. A few states are kept; more
// callers at once get states of their own, ended after use.
class DeflaterPool {
 public:
  static DeflaterPool& shared() {
    static DeflaterPool* pool = new DeflaterPool();  // never destroyed: gzip may run during exit
    return *pool;
  }

  // A stream ready for a new gzip body at the default level; null (and zlib's status) when none can be made.
  z_stream* take(int& status) {
    {
      dispatch::MutexLock lock(mutex_);
      if (count_ > 0) {
        z_stream* stream = kept_[--count_];
        status = deflateReset(stream);
        if (status == Z_OK) return stream;
        deflateEnd(stream);
        delete stream;
      }
    }
    auto* stream = new (std::nothrow) z_stream{};
    if (stream == nullptr) {
      status = Z_MEM_ERROR;
      return nullptr;
    }
    // Window bits 15 + 16: a gzip wrapper instead of a zlib one.
    status = deflateInit2(stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (status == Z_OK) return stream;
    delete stream;
    return nullptr;
  }

  void give(z_stream* stream) {
    {
      dispatch::MutexLock lock(mutex_);
      if (count_ < kept_.size()) {
        kept_[count_++] = stream;
        return;
      }
    }
    deflateEnd(stream);
    delete stream;
  }

 private:
  dispatch::Mutex mutex_;
  std::array<z_stream*, 4> kept_ TV_GUARDED_BY(mutex_){};
  std::size_t count_ TV_GUARDED_BY(mutex_) = 0;
};

// A pooled deflate stream for one scope.
class PooledDeflater {
 public:
  PooledDeflater() : stream_(DeflaterPool::shared().take(status_)) {}
  ~PooledDeflater() {
    if (stream_ != nullptr) DeflaterPool::shared().give(stream_);
  }
  PooledDeflater(const PooledDeflater&) = delete;
  PooledDeflater& operator=(const PooledDeflater&) = delete;
  z_stream* get() const { return stream_; }
  int status() const { return status_; }

 private:
  int status_ = Z_OK;
  z_stream* stream_;
};

}  // namespace

std::optional<ns::Data> duv_dataByGzippingData(std::span<const std::uint8_t> data, ns::Error* error) {
  if (data.empty()) return std::nullopt;
  if (data.size() > kMaxZlibLength) {
    setError(error, DUVNSDataZlibErrorInputTooLarge);
    return std::nullopt;
  }

  PooledDeflater deflater;
  if (deflater.get() == nullptr) {
    setError(error, DUVNSDataZlibErrorZlib, zlibStatusInfo(deflater.status(), nullptr));
    return std::nullopt;
  }
  z_stream& stream = *deflater.get();
  int status = Z_OK;

  ns::Data result;
  result.reserve(data.size() / 4);
  stream.next_in = const_cast<Bytef*>(data.data());  // zlib never writes through next_in
  stream.avail_in = static_cast<uInt>(data.size());
  std::array<Bytef, kChunkSize> buffer;
  for (;;) {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    status = deflate(&stream, Z_FINISH);
    if (status != Z_OK && status != Z_STREAM_END) {
      setError(error, DUVNSDataZlibErrorZlib, zlibStatusInfo(status, nullptr));
      return std::nullopt;
    }
    result.insert(result.end(), buffer.begin(), buffer.end() - stream.avail_out);
    if (status == Z_STREAM_END) break;
  }
  if (stream.avail_in != 0) {
    // With Z_FINISH zlib only reports the end once all input is consumed.
    throw ns::Exception(
        ns::NSInternalInconsistencyException,
        "Should have finished deflating without using all input, " + std::to_string(stream.avail_in) + " bytes left");
  }
  return result;
}

std::optional<ns::Data> duv_dataByInflatingGzippedData(std::span<const std::uint8_t> data, ns::Error* error,
                                                       std::size_t maxOutputBytes) {
  if (data.empty()) return std::nullopt;
  if (data.size() > kMaxZlibLength) {
    setError(error, DUVNSDataZlibErrorInputTooLarge);
    return std::nullopt;
  }

  z_stream stream{};
  // Window bits 15 + 32: detect a zlib or a gzip wrapper automatically.
  int status = inflateInit2(&stream, 15 + 32);
  if (status != Z_OK) {
    setError(error, DUVNSDataZlibErrorZlib, zlibStatusInfo(status, nullptr));
    return std::nullopt;
  }
  StreamGuard<inflateEnd> guard{&stream};

  // zlib writes straight into the result, which grows geometrically from a
  // first guess of four times the input. It may grow to one byte past the
  // limit, so that output beyond the limit is seen without being kept.
  const std::uint64_t ceiling =
      maxOutputBytes < std::numeric_limits<std::size_t>::max() ? std::uint64_t{maxOutputBytes} + 1 : maxOutputBytes;
  ns::Data result(
      std::min<std::uint64_t>(std::max<std::uint64_t>(std::uint64_t{data.size()} * 4, kChunkSize), ceiling));
  std::size_t used = 0;
  stream.next_in = const_cast<Bytef*>(data.data());  // zlib never writes through next_in
  stream.avail_in = static_cast<uInt>(data.size());
  do {
    if (used == result.size()) {
      if (result.size() >= ceiling) {
        outputLimitError(error, maxOutputBytes);
        return std::nullopt;
      }
      result.resize(std::min<std::uint64_t>(std::uint64_t{result.size()} * 2, ceiling));
    }
    const std::size_t room = std::min<std::size_t>(result.size() - used, std::numeric_limits<uInt>::max());
    stream.next_out = result.data() + used;
    stream.avail_out = static_cast<uInt>(room);
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      setError(error, DUVNSDataZlibErrorZlib, zlibStatusInfo(status, stream.msg));
      return std::nullopt;
    }
    used += room - stream.avail_out;
  } while (status != Z_STREAM_END);
  if (used > maxOutputBytes) {
    outputLimitError(error, maxOutputBytes);
    return std::nullopt;
  }
  result.resize(used);
  // Give back a first guess that was far too large.
  if (result.capacity() - used > std::max<std::size_t>(used / 2, 64 * 1024)) result.shrink_to_fit();

  if (stream.avail_in != 0) {
    setError(error, DUVNSDataZlibErrorDataRemaining,
             {{DUVNSDataZlibRemainingBytesKey, ns::Value(static_cast<std::uint64_t>(stream.avail_in))}});
    return std::nullopt;
  }
  return result;
}
