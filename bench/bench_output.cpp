// What a program's output costs Tendwell. Run: build-dir/bench/bench_output
//
//   BM_StampLines/N     cutting 64 KiB of N-byte lines into stamped lines
//   BM_WriterAdd/N      the same written to a file with rotation (30 MiB
//                       bound), as a child that writes without pause costs
//                       Tendwell per pipe read
#include "log/programoutput.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

QByteArray chunkOfLines(int lineBytes)
{
    QByteArray line(lineBytes - 1, 'x');
    line += '\n';
    QByteArray chunk;
    while (chunk.size() + line.size() <= 64 * 1024)
        chunk += line;
    return chunk;
}

void BM_StampLines(benchmark::State& state)
{
    const QByteArray chunk = chunkOfLines(int(state.range(0)));
    const QByteArray stamp = programoutput::stampOf(QDateTime::currentDateTime(), programoutput::Stream::Out);
    QByteArray pending;
    for (auto _ : state) {
        QByteArray lines = programoutput::stampLines(pending, chunk, stamp);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(state.iterations() * chunk.size());
}
BENCHMARK(BM_StampLines)->Arg(20)->Arg(100)->Arg(1000);

void BM_WriterAdd(benchmark::State& state)
{
    QTemporaryDir dir;
    const QByteArray chunk = chunkOfLines(int(state.range(0)));
    programoutput::Writer writer(dir.filePath("bench.log"), programoutput::limitsFor(programoutput::defaultTotalBytes));
    for (auto _ : state)
        writer.add(programoutput::Stream::Out, chunk, QDateTime::currentDateTime());
    state.SetBytesProcessed(state.iterations() * chunk.size());
}
BENCHMARK(BM_WriterAdd)->Arg(20)->Arg(100)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
