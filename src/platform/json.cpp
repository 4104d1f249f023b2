#include "platform/json.hpp"
