// Receive of a long stream of 32 KiB download replies over loopback, against
// a plain read loop over the same kind of connection carrying the same bytes.
// Prints both throughputs and their ratio.
#include "Network/Common/Client.hpp"
#include "Network/Protocol/LittleEndian.hpp"
#include "aus/PacketKind.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;

// Each reply carries this many data bytes, and both benchmarks count throughput in whole replies
// of it.
constexpr std::size_t ChunkSize = 32 * 1024;
constexpr std::size_t PacketsPerIteration = 2048; // 64 MiB of data
// The server writes this many replies per write call, and PacketSize() divides the stream by it to
// recover one reply's length.
constexpr std::size_t PacketsPerWrite = 64;

std::vector<std::uint8_t> ReplyStream()
{
    namespace protocol = network::protocol;
    // header, ok, chunk count, data
    constexpr std::size_t dataOffset = protocol::HeaderSize + 1 + protocol::CountSize;
    std::vector<std::uint8_t> packet(dataOffset + ChunkSize);
    protocol::WriteHeader(packet, packet.size(), protocol::ReplyFlag,
                          static_cast<std::uint8_t>(aus::PacketKind::Download));
    // The ok byte is set to 1 right after the header, ahead of the chunk prefix.
    packet[protocol::HeaderSize] = 1;
    protocol::WriteChunkPrefix(std::span(packet).subspan(protocol::HeaderSize + 1), ChunkSize);
    for (std::size_t i = 0; i < ChunkSize; ++i) {
        // The data bytes follow a repeating pattern (i * 31, cut to a byte), so the payload is not
        // one constant value.
        packet[dataOffset + i] = static_cast<std::uint8_t>(i * 31);
    }
    std::vector<std::uint8_t> stream;
    for (std::size_t i = 0; i < PacketsPerWrite; ++i) {
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    return stream;
}

const std::vector<std::uint8_t>& Stream()
{
    // The stream is built once on first use and then shared by the server thread and both
    // benchmarks.
    static const std::vector<std::uint8_t> stream = ReplyStream();
    return stream;
}

std::size_t PacketSize()
{
    // The division is exact because the stream is PacketsPerWrite identical copies of one reply.
    return Stream().size() / PacketsPerWrite;
}

// Accepts one connection and writes the reply stream into it until the peer goes away.
class StreamingServer
{
public:
    // Binding to port 0 lets the system pick a free loopback port, which Port() then reports.
    StreamingServer() : acceptor(context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
    {
        // The thread serves exactly one connection and keeps writing the stream until a write
        // fails, which happens once the reading side has closed.
        thread = std::thread([this] {
            tcp::socket socket(context);
            acceptor.accept(socket);
            boost::system::error_code error;
            while (!error) {
                boost::asio::write(socket, boost::asio::buffer(Stream()), error);
            }
        });
    }
    // Join returns only after the peer has closed its socket, so each benchmark closes its
    // connection inside an inner block before the server is destroyed.
    ~StreamingServer() { thread.join(); }

    std::string Port() const { return std::to_string(acceptor.local_endpoint().port()); }

private:
    boost::asio::io_context context;
    tcp::acceptor acceptor;
    std::thread thread;
};

void ClientReceive(benchmark::State& state)
{
    StreamingServer server;
    {
        // The client lives in an inner block so that its connection closes before the server's
        // destructor joins the writer thread.
        network::common::Client client("127.0.0.1", server.Port());
        for (auto _ : state) {
            for (std::size_t i = 0; i < PacketsPerIteration; ++i) {
                benchmark::DoNotOptimize(client.Receive());
            }
        }
    }
    // Bytes are counted per whole reply, headers included, with the same formula as PlainReadLoop,
    // so the two throughputs cover the same bytes.
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * PacketsPerIteration * PacketSize()));
}

void PlainReadLoop(benchmark::State& state)
{
    StreamingServer server;
    {
        boost::asio::io_context context;
        tcp::socket socket(context);
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(std::stoi(server.Port()))));
        std::vector<std::uint8_t> buffer(32800);
        const std::size_t bytes = PacketsPerIteration * PacketSize();
        std::size_t carried = 0;
        for (auto _ : state) {
            std::size_t got = carried;
            while (got < bytes) {
                // A read_some call may return fewer bytes than the buffer holds, so the loop
                // repeats until the iteration's byte count is reached.
                got += socket.read_some(boost::asio::buffer(buffer));
            }
            // Bytes read past this iteration's target count toward the next one. For example,
            // ending 500 bytes over starts the next iteration at 500, so the total read matches
            // the reported bytes.
            carried = got - bytes;
        }
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * PacketsPerIteration * PacketSize()));
}

// The console output plus the ratio of the median throughputs at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto found = run.counters.find("bytes_per_second");
            // Only plain iteration runs are collected, which leaves out aggregate rows such as
            // mean or median when repetitions are used.
            if (run.run_type == Run::RT_Iteration && found != run.counters.end()) {
                rates[run.run_name.function_name].push_back(found->second.value);
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const double client = Median("ClientReceive");
        const double plain = Median("PlainReadLoop");
        // Median gives 0 for a benchmark that produced no runs, for example one left out by a
        // filter, and the ratio line is then skipped.
        if (client > 0 && plain > 0) {
            std::printf("Client::Receive %.0f MB/s, plain read loop %.0f MB/s, ratio %.2f\n", client / 1e6,
                        plain / 1e6, client / plain);
        }
    }

private:
    double Median(const std::string& name)
    {
        auto& values = rates[name];
        if (values.empty()) {
            return 0;
        }
        std::sort(values.begin(), values.end());
        // With an even count this takes the upper of the two middle values.
        return values[values.size() / 2];
    }

    std::map<std::string, std::vector<double>> rates;
};

} // namespace

// Wall-clock time is used because the server thread's writing is part of the throughput, not only
// the CPU time of the reading thread.
BENCHMARK(ClientReceive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(PlainReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
