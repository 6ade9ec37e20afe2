// lsbom: lists the paths of a bill of materials (BillOfMaterials.h).
//   lsbom -s FILE
// The file is read whole before anything is printed, so a damaged one lists
// nothing rather than a part. A path holding a newline is refused (LineOutput.h).
#include "BillOfMaterials.h"
#include "LineOutput.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fputs("usage: lsbom -s FILE\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The operand is taken as it stands, even when it starts with "-".
    if (argc != 3 || std::strcmp(argv[1], "-s") != 0) return usage();
    std::vector<std::string> paths;
    std::string error;
    if (!platform::receipts::readBillOfMaterials(argv[2], &paths, &error)) {
        std::fprintf(stderr, "lsbom: %s\n", error.c_str());
        return 1;
    }
    return platform::receipts::printLines("lsbom", paths) ? 0 : 1;
}
