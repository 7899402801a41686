#include "voice_recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "mp3_stream.h"
#include "record_log.h"
#include "second_mixer.h"
#include "thread_messages.h"

namespace sonrex {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPostRetry{10};
constexpr std::chrono::milliseconds kSilenceChunkPause{20};
constexpr int kProbePolls = 20;
constexpr int kSecondsPerFileOpening = 300;
constexpr int kProbeRates[] = {192000, 96000, 48000, 44100, 32000, 8000};

// Written by the start sequence before the threads exist; read by them.
DeviceFormat g_microphone;
DeviceFormat g_soundCard;
std::string g_outputPath;
std::atomic<bool> g_stop{false};
detail::RecorderSeams& g_seams = detail::recorderSeams();

int64_t NowSeconds() {
    std::lock_guard<std::mutex> lock(g_seams.clockMutex);
    return g_seams.clock ? g_seams.clock() : static_cast<int64_t>(std::time(nullptr));
}

RecorderThreads* g_block = nullptr;

void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

void SleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 0)); }

// Posts until it goes through; false when the stop flag came first.
bool PostUntilDone(std::atomic<int>& threadId, ThreadMessage& message) {
    while (true) {
        if (g_stop) return false;
        const int id = threadId.load();
        if (id == -1) {
            std::this_thread::yield();
            continue;
        }
        if (PostThreadMessage(id, message)) return true;
        std::this_thread::sleep_for(kPostRetry);
    }
}

// ---- the format probe ----

bool ProbeFormat(audio::Flow flow, DeviceFormat* out) {
    std::unique_ptr<audio::Enumerator> enumerator;
    std::unique_ptr<audio::Endpoint> endpoint;
    std::unique_ptr<audio::Client> client;
    int r = audio::CreateEnumerator(&enumerator);
    int line = 1011;
    if (r == audio::kOk) {
        r = enumerator->GetDefaultEndpoint(flow, &endpoint);
        line = 1019;
    }
    if (r == audio::kOk) {
        r = endpoint->ActivateClient(&client);
        line = 1029;
    }
    if (r != audio::kOk) {
        WriteRecordLog("exit on some errors at line-%d the error is %d", line, r);
        g_stop = true;
        return false;
    }

    const bool loopback = flow == audio::Flow::kRender;
    audio::Format format;
    bool found = false;
    for (int rate : kProbeRates) {
        for (int channels : {2, 1}) {
            format = audio::Format::Pcm16(channels, rate);
            if (client->IsFormatSupported(format) == audio::kOk) {
                found = true;
                break;
            }
        }
        if (found) break;
    }
    r = client->Initialize(format, loopback, audio::kOneSecond100ns);
    if (r != audio::kOk) {
        WriteRecordLog("exit on some errors at line-%d the error is %d", 1071, r);
        audio::Format mix;
        r = client->GetMixFormat(&mix);
        if (r != audio::kOk) {
            WriteRecordLog("exit on some errors at line-%d the error is %d", 1076, r);
            return false;
        }
        // Capture is always 16-bit PCM: the block alignment follows from the channels.
        mix = audio::Format::Pcm16(mix.channels, mix.rate);
        r = client->Initialize(mix, loopback, audio::kOneSecond100ns);
        if (r != audio::kOk) {
            WriteRecordLog("Initialize exit on some errors at line-%d the error is %d", 1083, r);
            return false;
        }
        format = mix;
        WriteRecordLog("use the defaut WAVEFORMA");
    }
    // The client was initialised with this format: it is the one captured.
    out->blockAlign = format.blockAlign;
    out->bytesPerSecond = format.blockAlign * format.rate;
    out->channels = format.channels;
    out->rate = format.rate;

    uint32_t frames = 0;
    if ((r = client->GetBufferSize(&frames)) != audio::kOk) {
        WriteRecordLog("GetBufferSize exit on some errors at line-%d the error is %d", 1109, r);
        return false;
    }
    if ((r = client->GetCaptureClient()) != audio::kOk) {
        WriteRecordLog("GetService exit on some errors at line-%d the error is %d", 1122, r);
        return false;
    }
    if ((r = client->Start()) != audio::kOk) {
        WriteRecordLog("Start exit on some errors at line-%d the error is %d", 1135, r);
        return false;
    }
    int64_t period = 0;
    client->GetDevicePeriod(&period);
    for (int i = 0; i < kProbePolls; ++i) {
        SleepMs(period / 20000);
        uint32_t waiting = 0;
        if ((r = client->GetNextPacketSize(&waiting)) != audio::kOk) {
            WriteRecordLog("GetNextPacketSize exit on some errors at line-%d the error is %d", 1155, r);
            client->Stop();
            return false;
        }
        if (waiting != 0) break;
    }
    client->Stop();
    return true;
}

// ---- the capture threads ----

struct CaptureLines {
    const char* enterLine;
    const char* endLine;
    int messageId;
    int enumerator, endpoint, activate, initialize, bufferSize, service, start;
    const char* firstPacketText;
    int firstPacket;
    const char* getBufferText;
    int getBuffer, release, nextPacket;
    const char* exitText;
    int exitTop, exitBetween, exitPosting;
    bool checkStop;
    int stop;
};

constexpr CaptureLines kSoundCardLines = {
    "enter soundcard", "exit souncard at the end", kMsgSoundCard, 511, 522, 534, 555, 567, 579, 590,
    "exit on some errors at line-%d the error is %d", 615, "exit on some errors at line-%d the error is %d", 632, 663,
    675, "exit souncard at line-%d when get exit message", 608, 627, 652, false, 0};
constexpr CaptureLines kMicrophoneLines = {
    "enter microphone", "exit microphone at the end", kMsgMicrophone, 717, 729, 741, 763, 776, 789, 802,
    "GetNextPacketSize exit on some errors at line-%d the error is %d", 827,
    "GetBuffer exit on some errors at line-%d the error is %d", 845, 877, 889,
    "exit RecordMicrophone at line-%d when get exit message", 820, 840, 865, true, 904};

// The body of both capture threads; returns the thread's result.
int Capture(RecorderThreads* block, audio::Flow flow, const DeviceFormat& device, const CaptureLines& l) {
    WriteRecordLog("%s", l.enterLine);
    auto fail = [](const char* text, int line, int r) {
        WriteRecordLog(text, line, r);
        g_stop = true;
        return r;
    };
    std::unique_ptr<audio::Enumerator> enumerator;
    std::unique_ptr<audio::Endpoint> endpoint;
    std::unique_ptr<audio::Client> client;
    int r;
    if ((r = audio::CreateEnumerator(&enumerator)) != audio::kOk)
        return fail("CoCreateInstance exit on some errors at line-%d the error is %d", l.enumerator, r);
    if ((r = enumerator->GetDefaultEndpoint(flow, &endpoint)) != audio::kOk)
        return fail("GetDefaultAudioEndpoint exit on some errors at line-%d the error is %d", l.endpoint, r);
    if ((r = endpoint->ActivateClient(&client)) != audio::kOk)
        return fail("Activate exit on some errors at line-%d the error is %d", l.activate, r);
    const audio::Format format = audio::Format::Pcm16(device.channels, device.rate);
    if ((r = client->Initialize(format, flow == audio::Flow::kRender, audio::kOneSecond100ns)) != audio::kOk)
        return fail("Initialize exit on some errors at line-%d the error is %d", l.initialize, r);
    uint32_t bufferFrames = 0;
    if ((r = client->GetBufferSize(&bufferFrames)) != audio::kOk)
        return fail("GetBufferSize exit on some errors at line-%d the error is %d", l.bufferSize, r);
    if ((r = client->GetCaptureClient()) != audio::kOk)
        return fail("GetService exit on some errors at line-%d the error is %d", l.service, r);
    if ((r = client->Start()) != audio::kOk)
        return fail("Start exit on some errors at line-%d the error is %d", l.start, r);
    int64_t period = 0;
    client->GetDevicePeriod(&period);
    const int64_t sleepMs = period / 20000;

    auto finish = [&](int exitLine) {
        WriteRecordLog(l.exitText, exitLine);
        const int stopped = client->Stop();
        if (l.checkStop && stopped != audio::kOk) {
            WriteRecordLog("Stop exit on some errors at line-%d the error is %d", l.stop, stopped);
            return stopped;
        }
        client.reset();
        WriteRecordLog("%s", l.endLine);
        return 0;
    };

    while (true) {
        if (g_stop) return finish(l.exitTop);
        SleepMs(sleepMs);
        uint32_t frames = 0;
        if ((r = client->GetNextPacketSize(&frames)) != audio::kOk) return fail(l.firstPacketText, l.firstPacket, r);
        while (frames != 0) {
            if (g_stop) return finish(l.exitBetween);
            const uint8_t* data = nullptr;
            uint32_t got = 0, flags = 0;
            if ((r = client->GetBuffer(&data, &got, &flags)) != audio::kOk) return fail(l.getBufferText, l.getBuffer, r);
            ThreadMessage message;
            message.id = l.messageId;
            message.frames = got;
            const size_t bytes = static_cast<size_t>(got) * device.blockAlign;
            if (data == nullptr) {
                // Frames the device could not fill are posted as silence, so the seconds keep their length.
                WriteRecordLog("pData is NULL");
                message.data.assign(bytes, 0);
            } else {
                message.data.assign(data, data + bytes);
            }
            if (!PostUntilDone(block->processingId, message)) {
                client->ReleaseBuffer(got);
                return finish(l.exitPosting);
            }
            if ((r = client->ReleaseBuffer(got)) != audio::kOk)
                return fail("ReleaseBuffer exit on some errors at line-%d the error is %d", l.release, r);
            if ((r = client->GetNextPacketSize(&frames)) != audio::kOk)
                return fail("GetNextPacketSize exit on some errors at line-%d the error is %d", l.nextPacket, r);
        }
    }
}

// ---- the file ----

FILE* OpenForAppend() { return std::fopen(g_outputPath.c_str(), "ab+"); }

// Writes one chunk; a failed write is tried once more on a reopened file.
bool WriteChunk(FILE** file, const std::vector<uint8_t>& chunk) {
    if (!*file) *file = OpenForAppend();
    if (*file && std::fwrite(chunk.data(), 1, chunk.size(), *file) == chunk.size() && std::fflush(*file) == 0) {
        return true;
    }
    if (*file) std::fclose(*file);
    *file = OpenForAppend();
    return *file && std::fwrite(chunk.data(), 1, chunk.size(), *file) == chunk.size() && std::fflush(*file) == 0;
}

// The file's size after a chunk was written to it; -1 when unknown.
off_t WrittenSize(FILE* file) {
    struct stat st;
    return file && ::fstat(::fileno(file), &st) == 0 ? st.st_size : -1;
}

// Writes the stream's end into the padding of the chunk written last (from
// `at`), so the file keeps its one chunk a second: at 16 kbit/s a second
// fills about half a chunk, and the end is a few frames.
bool WriteTail(off_t at, const std::vector<uint8_t>& tail) {
    FILE* file = std::fopen(g_outputPath.c_str(), "r+b");
    if (!file) return false;
    const bool ok = ::fseeko(file, at, SEEK_SET) == 0 &&
                    std::fwrite(tail.data(), 1, tail.size(), file) == tail.size() && std::fflush(file) == 0;
    std::fclose(file);
    return ok;
}

void CloseFile(FILE** file) {
    if (*file) std::fclose(*file);
    *file = nullptr;
}

// ---- the silence thread ----

void AddSilence(RecorderThreads* block) {
    const int gap = GetSilenceSeconds(g_outputPath);
    WriteRecordLog("the delay is %d", gap);
    ThreadMessage start;
    start.id = kMsgStartProcessing;
    if (gap == 0) {
        if (!PostUntilDone(block->processingId, start)) WriteRecordLog("exit AddSlience at line-%d", 82);
        return;
    }
    const OutputFormat out = OutputFormatOf(g_microphone, g_soundCard);
    const std::vector<int16_t> zeros(out.bytesPerSecond / 2, 0);
    // The gap is a stream of its own, ended in its last chunk: the live
    // recording after it starts a fresh one.
    Mp3Stream stream;
    if (!stream.Open(out.rate, out.rate, out.mode)) {
        WriteRecordLog("ERRORR in beInitStream.");
        g_stop = true;
        return;
    }
    std::vector<uint8_t> chunk;
    FILE* file = OpenForAppend();
    for (int i = 0; i < gap; ++i) {
        std::this_thread::sleep_for(kSilenceChunkPause);
        if (g_stop) {
            CloseFile(&file);
            WriteRecordLog("exit AddSlience at line-%d", 121);
            break;
        }
        if (!EncodeSecond(&stream, zeros.data(), zeros.size(), &chunk) || (i + 1 == gap && !stream.Flush(&chunk))) {
            WriteRecordLog("ERRORR in beInitStream.");
            g_stop = true;
            break;
        }
        PadChunk(&chunk);
        if (!file) file = OpenForAppend();
        if (!file || std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size() || std::fflush(file) != 0) {
            WriteRecordLog("add slience to mp3 error");
            CloseFile(&file);
            file = OpenForAppend();
            if (file) {
                std::fwrite(chunk.data(), 1, chunk.size(), file);
                std::fflush(file);
            }
        }
    }
    CloseFile(&file);
    if (!PostUntilDone(block->processingId, start)) WriteRecordLog("exit AddSlience at line-%d", 148);
    WriteRecordLog("exit AddSlience at the end");
}

// ---- the processing thread ----

struct Accumulator {
    std::vector<uint8_t> second;
    int64_t frames = 0;
};

void Accumulate(const DeviceFormat& device, Accumulator& acc, std::deque<std::vector<uint8_t>>& queue,
                const ThreadMessage& packet) {
    const size_t block = static_cast<size_t>(device.blockAlign);
    const int64_t rate = device.rate;
    int64_t f = std::min<int64_t>(packet.frames, static_cast<int64_t>(packet.data.size() / block));
    const uint8_t* data = packet.data.data();
    while (acc.frames + f >= rate) {
        const int64_t fill = rate - acc.frames;
        std::memcpy(acc.second.data() + acc.frames * block, data, fill * block);
        queue.push_back(acc.second);
        std::fill(acc.second.begin(), acc.second.end(), 0);
        acc.frames = 0;
        data += fill * block;
        f -= fill;
    }
    std::memcpy(acc.second.data() + acc.frames * block, data, f * block);
    acc.frames += f;
}

int ProcessBuffer(RecorderThreads* block, std::shared_ptr<MessageQueue> queue) {
    WriteRecordLog("enter processbuffer");
    const DeviceFormat mic = g_microphone;
    const DeviceFormat card = g_soundCard;
    const OutputFormat out = OutputFormatOf(mic, card);
    SecondMixer mixer;
    const int failed = mixer.Init(mic, card, out);
    if (failed != 0) {
        const char* text = failed == 255   ? "alloc micro failed "
                           : failed == 254 ? "exit processbuffer when swr_init swr_ctxmicro!"
                           : failed == 253 ? "alloc sound failed "
                                           : "exit processbuffer when swr_init swr_ctxsound!";
        WriteRecordLog("%s", text);
        DestroyThreadQueue(block->processingId);
        return failed;
    }
    Accumulator micAcc{std::vector<uint8_t>(mic.bytesPerSecond, 0), 0};
    Accumulator cardAcc{std::vector<uint8_t>(card.bytesPerSecond, 0), 0};
    std::deque<std::vector<uint8_t>> micQueue, cardQueue;
    FILE* file = nullptr;
    int seconds = 0;
    bool started = false;
    std::vector<uint8_t> chunk;
    // One stream for the whole recording: where the padding of its last
    // chunk begins takes the stream's end at the stop.
    Mp3Stream stream;
    off_t tailAt = -1;

    ThreadMessage message;
    while (queue->Get(&message)) {
        if (g_stop) {
            CloseFile(&file);
            WriteRecordLog("exit ProcessBuffer at line-%d when got exit message", 250);
            break;
        }
        if (message.id == kMsgMicrophone) {
            Accumulate(mic, micAcc, micQueue, message);
        } else if (message.id == kMsgSoundCard) {
            Accumulate(card, cardAcc, cardQueue, message);
        } else if (message.id == kMsgStartProcessing) {
            started = true;
        }
        message.data = {};

        const size_t k = std::min(micQueue.size(), cardQueue.size());
        if (seconds > kSecondsPerFileOpening && file) {
            CloseFile(&file);
            seconds = 0;
        }
        if (k == 0 || !started) continue;
        for (size_t i = 0; i < k; ++i) {
            ++seconds;
            if (g_stop) {
                CloseFile(&file);
                WriteRecordLog("exit ProcessBuffer at line-%d when got exit message", 363);
                break;
            }
            bool micOk = false, cardOk = false;
            mixer.Convert(micQueue.front().data(), cardQueue.front().data(), &micOk, &cardOk);
            if (!micOk) WriteRecordLog("combine and resample microphone error");
            if (!cardOk) WriteRecordLog("combine and resample soundcard error");
            if (g_seams.stopAtMix) g_stop = true;
            // A stop during the mix leaves the second half mixed: it is not
            // the recording's, and the file stays closed after the stop.
            if (!mixer.Mix(&g_stop)) {
                CloseFile(&file);
                WriteRecordLog("exit ProcessBuffer at line-%d when got exit message", 384);
                break;
            }
            if ((!stream.isOpen() && !stream.Open(out.rate, out.rate, out.mode)) ||
                !EncodeSecond(&stream, mixer.mixed(), mixer.samples(), &chunk)) {
                WriteRecordLog("ERRORR in beInitStream.");
                g_stop = true;
                break;
            }
            const size_t payload = chunk.size();
            PadChunk(&chunk);
            if (WriteChunk(&file, chunk)) {
                ++g_seams.secondsWritten;
                const off_t size = WrittenSize(file);
                tailAt = size < 0 ? -1 : size - static_cast<off_t>(chunk.size() - payload);
            } else {
                WriteRecordLog("resample write to mp3 error");
                tailAt = -1;
            }
            mixer.Clear();
            micQueue.pop_front();
            cardQueue.pop_front();
        }
    }
    DestroyThreadQueue(block->processingId);
    CloseFile(&file);
    std::vector<uint8_t> tail;
    if (tailAt >= 0 && stream.Flush(&tail) && !tail.empty() && !WriteTail(tailAt, tail))
        WriteRecordLog("resample write to mp3 error");
    WriteRecordLog("exit ProcessBuffer at the end");
    return 0;
}

}  // namespace

bool GetSampleAndSize(audio::Flow flow, DeviceFormat* format) {
    DeviceFormat probed;
    const bool ok = ProbeFormat(flow, &probed);
    if (ok) *format = probed;
    return ok;
}

int GetSilenceSeconds(const std::string& path) {
    struct statx st;
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME | STATX_SIZE, &st) != 0) return 0;
    FILE* file = std::fopen(path.c_str(), "ab+");
    if (!file) {
        WriteRecordLog("open the file error,the error num is %d!", errno);
        return 0;
    }
    std::fclose(file);
    if (g_seams.hideBirthTime) st.stx_mask &= ~static_cast<unsigned>(STATX_BTIME);
    const int64_t now = NowSeconds();
    const int64_t recorded = static_cast<int64_t>(st.stx_size) / kChunkBytes;
    // Without a birth time the pause is counted from the last write.
    if (!(st.stx_mask & STATX_BTIME)) return static_cast<int>(now - st.stx_mtime.tv_sec);
    return static_cast<int>(now - st.stx_btime.tv_sec - recorded);
}

bool VoiceRecorderStart(RecorderThreads* block, const char* fileName) {
    WriteRecordLog("the filename is %s\n", fileName ? fileName : "(null)");
    VoiceRecorderStop(block);
    const std::string name = fileName ? fileName : "";
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
        WriteRecordLog("the filename is not one file name");
        return false;
    }
    EnsureRecordFolder();
    g_outputPath = RecordFolder() + name;

    if (!GetSampleAndSize(audio::Flow::kRender, &g_soundCard) ||
        !GetSampleAndSize(audio::Flow::kCapture, &g_microphone)) {
        WriteRecordLog("GetSampleAndSize error");
        return false;
    }
    WriteRecordLog("start");
    WriteRecordLog("SoundCard:nChannels = %d, nSamplesPerSec = %d is  supported\n", g_soundCard.channels,
                   g_soundCard.rate);
    WriteRecordLog("Microphone:nChannels = %d, nSamplesPerSec = %d is  supported\n", g_microphone.channels,
                   g_microphone.rate);

    g_stop = false;
    g_seams.secondsWritten = 0;
    const int processingId = NewThreadId();
    std::shared_ptr<MessageQueue> queue = CreateThreadQueue(processingId);
    block->processingId = processingId;
    block->processing = std::thread([block, queue] {
        NameThread("sonrex-process");
        ProcessBuffer(block, queue);
    });
    block->soundCardId = NewThreadId();
    block->soundCard = std::thread([block] {
        NameThread("sonrex-card");
        Capture(block, audio::Flow::kRender, g_soundCard, kSoundCardLines);
    });
    block->microphoneId = NewThreadId();
    block->microphone = std::thread([block] {
        NameThread("sonrex-mic");
        Capture(block, audio::Flow::kCapture, g_microphone, kMicrophoneLines);
    });
    block->silenceId = NewThreadId();
    block->silence = std::thread([block] {
        NameThread("sonrex-silence");
        AddSilence(block);
    });
    return true;
}

void VoiceRecorderStop(RecorderThreads* block) {
    g_stop = true;
    // Every thread sees the stop flag within a poll period; each is joined
    // before anything it uses changes or goes.
    if (block->soundCard.joinable()) block->soundCard.join();
    block->soundCardId = -1;
    if (block->microphone.joinable()) block->microphone.join();
    block->microphoneId = -1;
    if (block->processing.joinable()) {
        ThreadMessage stop;
        stop.id = kMsgStop;
        PostThreadMessage(block->processingId, stop);
        ThreadMessage quit;
        quit.id = kMsgQuit;
        PostThreadMessage(block->processingId, quit);
        block->processing.join();
    }
    block->processingId = -1;
    if (block->silence.joinable()) block->silence.join();
    block->silenceId = -1;
    WriteRecordLog("stop record");
}

RecorderThreads* ControlBlock(bool create) {
    if (!g_block && create) g_block = new RecorderThreads();
    return g_block;
}

void FreeControlBlock() {
    delete g_block;
    g_block = nullptr;
}

detail::RecorderSeams& detail::recorderSeams() {
    static RecorderSeams seams;
    return seams;
}

}  // namespace sonrex
