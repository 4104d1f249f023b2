// Compiled, not run: a type key written in code is looked up at compile
// time, so with UNKNOWN_KEY defined this must stop the build; without it the
// same lookup of a known key compiles.
#include "upstream/dns/registry.hpp"

namespace brivel::provider {

#ifdef UNKNOWN_KEY
constexpr std::int64_t kTtl = KnownType("route53").default_ttl;
#else
constexpr std::int64_t kTtl = KnownType("porkbun").default_ttl;
#endif
static_assert(kTtl > 0);

}  // namespace brivel::provider
