#include "platform/url.hpp"
