// A connection object for the tests of the connection base, the registry and
// the session list: every abstract operation is a plain recording, the
// thread starts succeed or fail on request, and a test moves the state and
// sends the notifications the state machine would.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/methods_registry.h"
#include "session/open_comm.h"

class FakeConnection : public OpenComm {
public:
    // What the next thread start answers (0: started).
    static inline uint32_t sStartResult = 0;
    // Every connection whose thread "started" (the test then owns its end).
    static inline std::vector<FakeConnection*> sStarted;

    uint32_t Disconnect(uint32_t reason, bool recordAsOwnError) override
    {
        disconnects.push_back(reason);
        (void)recordAsOwnError;
        return 0;
    }
    uint32_t Abort() override
    {
        ++aborts;
        if (onAbort) onAbort();
        return 0;
    }
    void GetStatusText(StringPtr out) override { PStrCopy(out, status.Data()); }
    void GetErrorText(StringPtr out) override { PStrCopy(out, error.Data()); }
    bool AcceptsConcurrentCalls() override { return concurrent; }
    uint32_t ConfigureCall(uint32_t, std::string& configuration, bool) override
    {
        configuration = "configured call";
        return 0;
    }
    uint32_t ConfigureListen(std::string& configuration, bool) override
    {
        configuration = "configured listen";
        return 0;
    }
    uint32_t StartCallThread(const char* address, uint32_t contactId) override
    {
        mAddress = address;
        startedContact = contactId;
        return Started();
    }
    uint32_t StartListenThread(const char* address) override
    {
        mAddress = address;
        return Started();
    }

    // Moves the state and notifies it, as the state machine does.
    void MoveTo(int32_t state)
    {
        mState = state;
        Notify(kOCEventStateChanged);
    }
    // The end of the connection's thread: "ending", then the object goes.
    static void End(FakeConnection* connection)
    {
        std::erase(sStarted, connection);
        connection->mState = kOCStateIdle;
        connection->Notify(kOCEventEnding);
        delete connection;
    }

    std::vector<uint32_t> disconnects;
    int aborts = 0;
    // Runs inside Abort (what the connection's thread does meanwhile).
    std::function<void()> onAbort;
    bool concurrent = false;
    uint32_t startedContact = 0;
    PString255 status;
    PString255 error;

private:
    uint32_t Started()
    {
        if (sStartResult == 0) sStarted.push_back(this);
        return sStartResult;
    }
};

class FakeCreator : public OpenCommCreator {
public:
    enum class Mode { Make, MakeNothing, ThrowCode };
    explicit FakeCreator(const char* name, uint32_t flags = 0, Mode mode = Mode::Make)
        : OpenCommCreator(PName(name).Data(), flags), mMode(mode)
    {
    }
    std::unique_ptr<OpenComm> Create() override
    {
        if (mMode == Mode::MakeNothing) return nullptr;
        if (mMode == Mode::ThrowCode) throw uint32_t{0x130099};
        auto connection = std::make_unique<FakeConnection>();
        PStrCopy(connection->mMethodName, mName);
        return connection;
    }
    static PString255 PName(const char* text)
    {
        PString255 name;
        name.SetCString(text);
        return name;
    }

private:
    Mode mMode;
};

// Installs the fake method "Fake" (and any others given) for one test, and
// takes them away again with whatever connections the test left running.
class FakeMethods {
public:
    FakeMethods()
    {
        OpenCommMethods().Clear();
        OpenCommMethods().Append(std::make_unique<FakeCreator>("Fake"));
        FakeConnection::sStartResult = 0;
    }
    ~FakeMethods()
    {
        while (!FakeConnection::sStarted.empty())
            FakeConnection::End(FakeConnection::sStarted.back());
        OpenCommMethods().Clear();
        FakeConnection::sStartResult = 0;
    }
    static PString255 Name(const char* text = "Fake") { return FakeCreator::PName(text); }
};
