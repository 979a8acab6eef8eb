#include <cstdio>

int main() {
    std::printf("Quillmere v1.0.0\n");
    return 0;
}
