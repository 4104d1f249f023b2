#include "platform/http.hpp"
