// Rows of parameterised test tables: each row carries a name, which gtest
// prints for a failing row and can use as the instantiated test's name.
#pragma once

#include <ostream>
#include <string>

namespace casetable {

// Base of a table row; rows stay aggregates, so `Row{"name", ...}` still works.
struct NamedCase {
    const char* name;
};

// gtest prints a row with this (found through the base), not as raw bytes.
inline std::ostream& operator<<(std::ostream& os, const NamedCase& c) {
    return os << c.name;
}

// Test names for INSTANTIATE_TEST_SUITE_P: the rows' names, which must then be
// letters, digits and underscores only.
struct CaseName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

}  // namespace casetable
