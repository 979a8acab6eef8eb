#include <cstdio>

int main() {
    std::printf("QMDBTool v1.0.0\n");
    return 0;
}
