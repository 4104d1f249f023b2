#include "platform/ids.hpp"
