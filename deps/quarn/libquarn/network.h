// Moving the protocol's units over a connection.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"
#include "libquarn/frame.h"
#include "libquarn/message.h"
#include "libquarn/socket.h"
#include "libquarn/stream.h"

namespace libquarn {

// Failure lists go out in streams of at most this many items.
constexpr std::size_t FAILURE_CHUNK_ITEMS = 1000;

bool send_msg(Connection& conn, msg::Base_Message& val, Buffer& buf);
bool recv_msg(Connection& conn, msg::Header& hdr, Buffer& buf);

bool send_stream(Connection& conn, msg::Stream& stream, Buffer& buf);
bool send_end_stream(Connection& conn, Buffer& buf);
bool recv_stream_hdr(Connection& conn, msg::Stream_Header& hdr, Buffer& buf);
// Receives an uncompressed payload behind the head already in buf.
bool recv_stream_data(Connection& conn, const msg::Stream_Header& hdr, Buffer& buf);
bool recv_stream(Connection& conn, msg::Stream_Header& hdr, Buffer& buf);
bool recv_stream(Connection& conn, Buffer& buf);

bool recv_frame_hdr(Connection& conn, Frame_Header& hdr, Buffer& buf);

bool skip_data(Connection& conn, std::uint64_t n, Buffer& buf);
bool skip_stream_data(Connection& conn, const msg::Stream_Header& hdr, std::uint64_t remain, Buffer& buf);
bool skip_stream(Connection& conn, msg::Stream_Header& hdr, Buffer& buf);
bool skip_stream(Connection& conn, Buffer& buf);
// Drops streams up to and including the next end stream.
bool skip_all_stream(Connection& conn, Buffer& buf);

// Sends the list in failure-list streams of at most 1,000 items, then an end stream.
bool send_failure(Connection& conn, const std::vector<Failure_Item>& items, Buffer& buf);
// Appends every received failure-list stream's items to the Context until an end stream.
bool recv_failure(Connection& conn, const std::shared_ptr<Context>& ctx, Buffer& buf);

}  // namespace libquarn
