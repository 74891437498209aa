// Corvale's page, manifest and icon as compiled into the program.
#pragma once

#include "embedded.hpp"

namespace corvale::page {

const desktop::Embedded& embedded();

}  // namespace corvale::page
