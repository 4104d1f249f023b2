#include "apperror/apperror.hpp"
