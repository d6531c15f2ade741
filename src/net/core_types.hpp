#pragma once
// The core types the network layer builds on, named here once for the whole layer.
#include "common/context.hpp"
#include "common/result.hpp"
#include "common/stream.hpp"

namespace quillmoth::net {

using common::ByteStream;
using common::Conn;
using common::Context;
using common::Error;
using common::IoResult;
using common::Result;

}  // namespace quillmoth::net
