// Provides the entry point: main turns the arguments into wide strings,
// losslessly, and calls the program's wmain.
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "compat/internal.h"

int main(int argc, char* argv[])
{
    setlocale(LC_CTYPE, "");
    std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        arguments.push_back(compat::DecodeBytes(argv[i], strlen(argv[i])));
    std::vector<WCHAR*> wideArgv;
    for (std::wstring& argument : arguments)
        wideArgv.push_back(argument.data());
    wideArgv.push_back(nullptr);
    const int status = wmain(argc, wideArgv.data());
    fflush(nullptr);
    return status;
}
