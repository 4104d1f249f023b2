#include "platform/quote.hpp"
