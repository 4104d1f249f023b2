#include "platform/time_text.hpp"
