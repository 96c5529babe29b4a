#include "RandomBool.h"

#include <random>

bool randomBool() {
    std::random_device device("default");
    std::mt19937 gen(device());
    // Two successive 32-bit outputs make one 64-bit uniform number in [0, 1).
    double x = std::generate_canonical<double, 64>(gen);
    return x < 0.5;
}
