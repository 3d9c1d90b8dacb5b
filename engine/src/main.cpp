#include "core/error.hpp"
#include "core/log.hpp"

int main() {
    zinth::log::init_from_env();
    zinth::log::info("zinth_engine", "zinth engine starting");
    return 0;
}
