// How results print a double: the shortest decimal that reads back to the same double, written
// out in full without an exponent ("6", "0.1", "1000000000000000000000", "NaN", "inf").
#pragma once

#include <string>

namespace jolvan::python {

// Whole values have no fraction ("6", "-0"); NaN is "NaN", infinities "inf" and "-inf";
// tiny and huge values are written digit by digit (5e-324 gives "0.000…0005", 324 places).
std::string double_repr(double value);

}  // namespace jolvan::python
