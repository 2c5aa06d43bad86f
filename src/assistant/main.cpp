#include <cstdio>

int main()
{
    std::puts("VDAssistant: ground floor only");
    return 0;
}
