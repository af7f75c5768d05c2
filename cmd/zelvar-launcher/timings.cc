/*
 * Keeps one process-wide set of waiting times, read by reference and replaced without a lock.
 */
#include "cmd/zelvar-launcher/timings.h"

#include "internal/net/http_client.h"

namespace zelvar {
namespace {
Timings current;
}  // namespace

const Timings& timings() { return current; }

void setTimingsForTesting(const Timings& t) {
  current = t;
  // Assigning `current` alone would not hand these two limits on.
  net::sharedHttpClient().setLimits({t.tlsHandshake, t.responseHeader});
}

}  // namespace zelvar
