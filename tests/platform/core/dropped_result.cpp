// Compiled, not run: with DROP_RESULT defined, ignoring a Result or Status
// must stop the build; without it, the same calls handled properly compile.
#include "platform/core/error.hpp"

namespace brivel::platform {

Status MayFail();
Result<int> MayGive();

void Caller() {
#ifdef DROP_RESULT
  MayFail();
  MayGive();
#else
  (void)MayFail();
  if (Result<int> value = MayGive(); !value) {
    return;
  }
#endif
}

}  // namespace brivel::platform
