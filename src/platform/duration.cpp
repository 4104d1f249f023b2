#include "platform/duration.hpp"
