#include "cmd/zelvar-launcher/timings.h"

namespace zelvar {
namespace {
Timings current;
}  // namespace

const Timings& timings() { return current; }
void setTimingsForTesting(const Timings& t) { current = t; }

}  // namespace zelvar
