#include "runtime/startup.h"

int main(int argc, char** argv) {
    return Runtime::RunZqport(argc, argv);
}
