// Linked the compiler's default way (C++ runtime as DLLs), so that the
// import check has a program it must reject.
#include <iostream>
#include <string>

int main() {
    std::string s = "probe";
    std::cout << s << '\n';
    return 0;
}
