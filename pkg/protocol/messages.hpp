#pragma once
// The wire contract: the envelope, the payload records of every message, Wrap and Decode.

#include "gamecore/match.hpp"

namespace protocol {}  // namespace protocol
