// Reading: one socket read of up to LentBuffer::Bytes may hold several frames and frame pieces.
// Their payloads are unmasked in place and handed out as a list of slices, so the relay sends them
// on with one gathered write. The buffer is lent only while bytes wait; between messages at most a
// partial header or control frame is kept, in a small array of our own.
// Writing: frames go out with one gathered non-blocking write, waiting only when the socket is
// full. One frame at a time: a control frame due while a data frame is on its way is queued and
// sent by that writer when it is done, so a steady data flow cannot starve pongs or pings.
#include "server/http/tcp_websocket.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "server/http/lent_buffer.hpp"
#include "server/http/socket_write.hpp"
#include "server/http/websocket_frame.hpp"

namespace lumora::server::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Slices handed out by one read at most; more wait for the next call.
constexpr std::size_t maxSlices = 16;
// What may be left unparsed between reads is a partial header, or a control frame not yet whole;
// the rest of the room takes small messages while the connection holds no pool buffer.
constexpr std::size_t carryBytes = 512;
static_assert(carryBytes > MaxFrameHeaderBytes + MaxControlPayloadBytes);

bool wouldBlock(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// A close reason goes into a log line; control characters must not start lines of their own.
std::string printableReason(const unsigned char* p, std::size_t n) {
  std::string out(reinterpret_cast<const char*>(p), n);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

class TcpWebSocket final : public WebSocket {
 public:
  explicit TcpWebSocket(tcp::socket s)
      : socket_(std::move(s)), writerFree_(socket_.get_executor(), asio::steady_timer::time_point::max()) {}

  asio::awaitable<Result<WebSocketRead>> ReadSome() override {
    slices_ = 0;
    for (;;) {
      switch (parseBuffered()) {
        case Step::Deliver:
          co_return WebSocketRead{std::span<const asio::const_buffer>(out_.data(), slices_), deliverType_};
        case Step::Control:
          if (auto r = co_await handleControl(); !r) co_return r.error();
          break;
        case Step::Invalid:
          co_return co_await failProtocol();
        case Step::NeedMore:
          if (auto r = co_await fill(); !r) co_return r.error();
          break;
      }
    }
  }

  asio::awaitable<Result<void>> WriteBinary(asio::const_buffer data) override {
    co_return co_await WriteBinaryFromPipe(data, -1, 0);
  }

  bool SplicesFromPipe() const override { return true; }

  asio::awaitable<Result<void>> WriteBinaryFromPipe(asio::const_buffer prefix, int pipeReadEnd,
                                                    std::size_t n) override {
    while (writing_) (void)co_await writerFree_.async_wait(nothrow);
    writing_ = true;
    unsigned char head[MaxFrameHeaderBytes];
    const std::size_t headBytes = WriteServerFrameHeader(head, OpBinary, prefix.size() + n);
    std::array<asio::const_buffer, 2> start{asio::const_buffer(head, headBytes), prefix};
    // MSG_MORE holds the head back for the payload, so that both leave in one segment.
    auto written = co_await sendAll(start, n > 0 ? MSG_MORE : 0);
    if (written) {
      const int to = socket_.native_handle();
      if (auto moved = co_await MoveAll(socket_, n, [&](std::size_t left) {
            return ::splice(pipeReadEnd, nullptr, to, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
          }))
        written = Error::FromCode(moved);
    }
    co_return co_await releaseWriter(std::move(written));
  }

  asio::awaitable<Result<void>> Ping() override { co_return co_await sendControl(OpPing, nullptr, 0); }

  void Cancel() override {
    error_code ignored;
    socket_.cancel(ignored);
  }

  Result<void> Close() override {
    error_code ec;
    socket_.close(ec);
    if (ec) return Error::FromCode(ec);
    return {};
  }

  int CloseCodeOf(const Error& readFailure) const override {
    return CloseCodeOfReadError(readFailure.Code(), closeCode_);
  }

 private:
  enum class Step { Deliver, Control, Invalid, NeedMore };

  // Walks the bytes read so far: payload pieces become slices, a whole control frame or a broken
  // frame stops the walk (after any slices are delivered), a partial header waits for more bytes.
  Step parseBuffered() {
    while (begin_ < end_) {
      unsigned char* at = rx_.Data() + begin_;
      const std::size_t avail = end_ - begin_;
      if (payloadLeft_ > 0) {
        if (slices_ == maxSlices || (slices_ > 0 && deliverType_ != messageType_)) return Step::Deliver;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, avail));
        Unmask(at, n, mask_, maskOffset_);
        out_[slices_++] = asio::const_buffer(at, n);
        deliverType_ = messageType_;
        begin_ += n;
        maskOffset_ += n;
        payloadLeft_ -= n;
        continue;
      }
      const FrameParseResult parsed = ParseClientFrameHeader(at, avail);
      if (parsed.Status == FrameParse::NeedMore) break;
      if (slices_ > 0) {
        // Control frames, errors and a change of message type wait until the slices are sent.
        if (parsed.Status == FrameParse::Invalid || parsed.Header.Opcode >= OpClose) return Step::Deliver;
        if (parsed.Header.Opcode != OpContinuation && parsed.Header.Opcode != deliverType_) return Step::Deliver;
      }
      if (parsed.Status == FrameParse::Invalid) {
        problem_ = parsed.Problem;
        return Step::Invalid;
      }
      const ClientFrameHeader& h = parsed.Header;
      if (h.Opcode >= OpClose) {
        if (avail < h.HeaderBytes + h.PayloadBytes) break;
        control_ = h;
        return Step::Control;
      }
      // RFC 6455 5.4: a continuation only inside a fragmented message, a new message only outside.
      if ((h.Opcode == OpContinuation) != inMessage_) {
        if (slices_ > 0) return Step::Deliver;
        problem_ = inMessage_ ? "new message inside a fragmented one" : "continuation without a message";
        return Step::Invalid;
      }
      if (h.Opcode != OpContinuation) messageType_ = h.Opcode;
      inMessage_ = !h.Fin;
      begin_ += h.HeaderBytes;
      payloadLeft_ = h.PayloadBytes;
      std::memcpy(mask_, h.Mask, 4);
      maskOffset_ = 0;
      // Another type than binary is news even without a payload.
      if (messageType_ != OpBinary && h.Opcode != OpContinuation) {
        deliverType_ = messageType_;
        return Step::Deliver;
      }
    }
    return slices_ > 0 ? Step::Deliver : Step::NeedMore;
  }

  // Reads more bytes after what is still unparsed. An idle connection waits by reading into the
  // free room of carry_, so it holds no pool buffer, and a message that small needs none; a read
  // that fills the room reads on into a lent buffer without waiting.
  asio::awaitable<Result<void>> fill() {
    if (rx_ && begin_ > 0) {
      std::memmove(rx_.Data(), rx_.Data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    bool gotBytes = false;
    for (;;) {
      if (!rx_) {
        const std::size_t room = carry_.size() - carryBytes_;
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(carry_.data() + carryBytes_, room), nothrow);
        if (ec) co_return Error::Expected(ec, ec.message());
        carryBytes_ += n;
        rx_ = LentBuffer::Borrow();
        std::memcpy(rx_.Data(), carry_.data(), carryBytes_);
        begin_ = 0;
        end_ = carryBytes_;
        carryBytes_ = 0;
        drained_ = n < room;
        if (drained_) co_return Result<void>{};
        gotBytes = true;
      } else if (drained_) {
        stash();  // the last read emptied the socket: wait rather than read in vain
        continue;
      }
      error_code ec;
      const std::size_t room = LentBuffer::Bytes - end_;
      const std::size_t n = socket_.read_some(asio::buffer(rx_.Data() + end_, room), ec);
      if (wouldBlock(ec)) {
        drained_ = true;
        if (gotBytes) co_return Result<void>{};
        continue;
      }
      if (ec) co_return Error::Expected(ec, ec.message());
      end_ += n;
      drained_ = n < room;
      co_return Result<void>{};
    }
  }

  // Gives the lent buffer back, keeping the unparsed bytes: never more than carry_ holds, as
  // payload is always handed out.
  void stash() {
    carryBytes_ = end_ - begin_;
    std::memcpy(carry_.data(), rx_.Data() + begin_, carryBytes_);
    rx_.Release();
    begin_ = end_ = 0;
  }

  // Pings get a pong with their payload, pongs are dropped, a close is echoed with its code (or
  // with nothing when it carried none) and ends the read.
  asio::awaitable<Result<void>> handleControl() {
    const ClientFrameHeader h = control_;
    unsigned char payload[MaxControlPayloadBytes];
    const auto n = static_cast<std::size_t>(h.PayloadBytes);
    std::memcpy(payload, rx_.Data() + begin_ + h.HeaderBytes, n);
    Unmask(payload, n, h.Mask, 0);
    begin_ += h.HeaderBytes + n;
    if (h.Opcode == OpPong) co_return Result<void>{};
    if (h.Opcode == OpPing) co_return co_await sendControl(OpPong, payload, n);

    int code = CloseNoStatus;
    if (n == 1) {
      problem_ = "close frame with a one-byte payload";
      co_return (co_await failProtocol()).error();
    }
    if (n >= 2) {
      code = (payload[0] << 8) | payload[1];
      if (!IsValidCloseCode(code)) {
        problem_ = "invalid close code";
        co_return (co_await failProtocol()).error();
      }
    }
    closeCode_ = code;
    (void)co_await sendControl(OpClose, payload, std::min<std::size_t>(n, 2));
    const std::string reason = n > 2 ? printableReason(payload + 2, n - 2) : std::string();
    co_return Error::Expected(boost::beast::websocket::error::closed,
                              fmt::format("websocket: close {}{}{}", code, reason.empty() ? "" : ": ", reason));
  }

  // RFC 6455 7.1.7: a client that breaks the protocol gets a close with 1002; the read ends.
  asio::awaitable<Result<WebSocketRead>> failProtocol() {
    const unsigned char protocolError[2] = {0x03, 0xea};
    (void)co_await sendControl(OpClose, protocolError, 2);
    co_return Error::Expected({}, fmt::format("websocket: protocol error: {}", problem_));
  }

  asio::awaitable<Result<void>> sendControl(int opcode, const unsigned char* payload, std::size_t n) {
    unsigned char frame[MaxFrameHeaderBytes + MaxControlPayloadBytes];
    std::size_t size = WriteServerFrameHeader(frame, opcode, n);
    if (n > 0) std::memcpy(frame + size, payload, n);
    size += n;
    if (writing_) {
      queued_.append(reinterpret_cast<const char*>(frame), size);
      const std::uint64_t mine = ++queuedCount_;
      while (sentCount_ < mine && !writeFailure_) (void)co_await writerFree_.async_wait(nothrow);
      if (sentCount_ >= mine) co_return Result<void>{};
      co_return *writeFailure_;
    }
    writing_ = true;
    const asio::const_buffer one(frame, size);
    auto written = co_await sendAll({&one, 1});
    co_return co_await releaseWriter(std::move(written));
  }

  // The writer's last duty: send what was queued meanwhile, then let the next writer in.
  asio::awaitable<Result<void>> releaseWriter(Result<void> written) {
    while (written && !queued_.empty()) {
      std::string batch;
      batch.swap(queued_);
      const std::uint64_t upTo = queuedCount_;
      const asio::const_buffer one = asio::buffer(batch);
      written = co_await sendAll({&one, 1});
      if (written) sentCount_ = upTo;
    }
    if (!written && !writeFailure_) writeFailure_ = written.error();
    writing_ = false;
    writerFree_.cancel();
    co_return written;
  }

  // One frame, or a batch of control frames; flags as for SendAll.
  asio::awaitable<Result<void>> sendAll(std::span<const asio::const_buffer> bufs, int flags = 0) {
    const SocketWritten written = co_await SendAll(socket_, bufs, flags);
    if (written.error) co_return Error::FromCode(written.error);
    co_return Result<void>{};
  }

  tcp::socket socket_;

  // Reading.
  LentBuffer rx_;
  std::size_t begin_ = 0, end_ = 0;  // unparsed bytes of rx_
  std::array<unsigned char, carryBytes> carry_{};
  std::size_t carryBytes_ = 0;
  bool drained_ = true;  // the last read left the socket empty
  std::uint64_t payloadLeft_ = 0;  // of the data frame being read
  unsigned char mask_[4] = {};
  std::uint64_t maskOffset_ = 0;
  bool inMessage_ = false;  // a fragmented message awaits its continuation
  int messageType_ = 0;
  ClientFrameHeader control_;
  std::string_view problem_;
  int closeCode_ = 0;
  std::array<asio::const_buffer, maxSlices> out_;
  std::size_t slices_ = 0;
  int deliverType_ = 0;

  // Writing.
  bool writing_ = false;
  asio::steady_timer writerFree_;  // cancelled whenever the writer is done: wakes the waiting ones
  std::string queued_;             // control frames waiting for the writer
  std::uint64_t queuedCount_ = 0, sentCount_ = 0;
  std::optional<Error> writeFailure_;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> NewTcpWebSocket(tcp::socket socket) {
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return Error::FromCode(ec);
  return std::unique_ptr<WebSocket>(std::make_unique<TcpWebSocket>(std::move(socket)));
}

}  // namespace lumora::server::http
