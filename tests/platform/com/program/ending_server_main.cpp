// vd_com_ending_server <socket path>: a local server caught as it ends. It
// listens at the path, then its main thread ends (the process shows as a
// zombie) while a second thread still holds the socket: it takes one
// connection, reads what the client sends, and closes the connection and
// then the socket unanswered, as a dying server's descriptors close one by
// one. Exit code 0 once a client was taken so.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int gListener = -1;

void* TakeOneClient(void*)
{
    const int connection = ::accept(gListener, nullptr, nullptr);
    if (connection < 0) ::_exit(3);
    char buffer[256];
    if (::recv(connection, buffer, sizeof buffer, 0) <= 0) ::_exit(4);
    ::close(connection);
    ::close(gListener);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: vd_com_ending_server <socket path>\n");
        return 2;
    }
    sockaddr_un address{};
    if (std::strlen(argv[1]) >= sizeof address.sun_path) return 2;
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, argv[1]);
    ::unlink(argv[1]);
    gListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (gListener < 0 || ::bind(gListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(gListener, 8) != 0) {
        std::perror("vd_com_ending_server");
        return 5;
    }
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, TakeOneClient, nullptr) != 0) return 6;
    ::pthread_exit(nullptr);
}
