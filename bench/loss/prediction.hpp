#pragma once
// The loss that independent per-direction losses predict for one datagram's round trip, by how it was
// sent. p is the loss of one route in one direction.

#include <cmath>

namespace qv::bench::loss {

// One direction of one route, or of the plain path.
inline double single_route(double p) { return p; }
// Sent on both routes: lost only when both copies are.
inline double both_routes(double p_a, double p_b) { return p_a * p_b; }
// One route with one parity per four datagrams: lost when it is lost and the parity cannot rebuild it,
// because one of the other three or the parity itself is lost too.
inline double parity_of_four(double p) { return p * (1.0 - std::pow(1.0 - p, 4)); }
// There and back.
inline double round_trip(double per_direction) { return 1.0 - (1.0 - per_direction) * (1.0 - per_direction); }

}  // namespace qv::bench::loss
