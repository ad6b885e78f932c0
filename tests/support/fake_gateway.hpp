#pragma once
// The tests' gateway is the simulator's: its canned answers and its ways of misbehaving.

#include "tws_gateway.hpp"

namespace tessel::test {

using FakeGateway = market_sim::TwsGateway;
using FakeGatewayOptions = market_sim::TwsGatewayOptions;
using market_sim::canned_depth;

}  // namespace tessel::test
