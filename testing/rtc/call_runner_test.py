"""The call runner's measures on made-up deliveries."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import call_runner as cr  # noqa: E402

MS = 1000


def audio(frame, arrival_ms, capture_ms=None, uid=1):
    capture = frame * 20 if capture_ms is None else capture_ms
    return {"uid": uid, "kind": "audio", "seq": frame & 0xFFFF, "frame": frame, "index": 0, "count": 1,
            "capture_us": capture * MS, "arrival_us": arrival_ms * MS}


class AudioPlayout(unittest.TestCase):
    def test_cases(self):
        # Frames 10.. captured every 20 ms from 200 ms; end 400 ms: frames 10-20 expected.
        cases = [
            ("all on time", [audio(f, f * 20 + 30) for f in range(10, 21)], 11, 11),
            # Due times run from the first arrival (230 ms): frame 12 is due at 570 ms.
            ("late by one ms", [audio(10, 230), audio(11, 250), audio(12, 571)], 2, 11),
            ("just in time", [audio(10, 230), audio(12, 570)], 2, 11),
            # A frame older than the first one received is never played.
            ("older than the first", [audio(11, 230), audio(10, 231)], 1, 10),
            # Arrival order does not matter within the delay; a duplicate counts once.
            ("reordered and doubled", [audio(10, 230), audio(12, 240), audio(11, 260), audio(11, 300)], 3, 11),
            # Frames captured after the end are neither expected nor played.
            ("after the end", [audio(10, 230), audio(21, 460), audio(40, 830)], 1, 11),
            ("another sender", [audio(10, 230, uid=2)], 0, 0),
        ]
        for name, deliveries, played, expected in cases:
            with self.subTest(name):
                frames = cr.first_arrivals(deliveries, 1, "audio")
                got = cr.audio_playout(frames, 400 * MS)
                self.assertEqual(got[:2], (played, expected))


class Latency(unittest.TestCase):
    def test_percentiles_of_one_way_latency(self):
        frames = cr.first_arrivals([audio(f, f * 20 + 10 + f % 10) for f in range(100)], 1, "audio")
        latencies = cr.latency_ms(frames)
        self.assertEqual(len(latencies), 100)
        self.assertEqual((cr.percentile(latencies, 50), cr.percentile(latencies, 95), cr.percentile(latencies, 99)),
                         (14.0, 19.0, 19.0))
        self.assertIsNone(cr.percentile([], 50))

    def test_added_latency_is_each_percentile_minus_the_clean_calls(self):
        impaired = {"p50": 30.0, "p95": 95.5, "p99": 130.0}
        clean = {"p50": 22.5, "p95": 32.0, "p99": 40.0}
        self.assertEqual(cr.latency_figures(impaired, clean),
                         {"latency": "p50 30.0 ms, p95 95.5 ms, p99 130.0 ms (clean 22.5, 32.0, 40.0 ms)",
                          "added latency": "p50 7.5 ms, p95 63.5 ms, p99 90.0 ms"})
        self.assertEqual(cr.latency_figures(impaired, {}),
                         {"latency": "p50 30.0 ms, p95 95.5 ms, p99 130.0 ms",
                          "added latency": "no clean call to compare with"})
        self.assertEqual(cr.latency_figures({"p50": None, "p95": None, "p99": None}, clean),
                         {"latency": "none measured"})


class VideoCompleted(unittest.TestCase):
    def test_a_frame_counts_once_every_packet_came(self):
        def part(frame, index, count, uid=1, capture_ms=0):
            return {"uid": uid, "kind": "video", "frame": frame, "index": index, "count": count,
                    "capture_us": capture_ms * MS, "arrival_us": 0, "seq": 0}
        deliveries = [part(1, 0, 2), part(1, 1, 2),            # whole
                      part(2, 0, 3), part(2, 2, 3),            # one missing
                      part(3, 0, 1), part(3, 0, 1),            # whole, doubled
                      part(4, 0, 1, uid=2),                    # another sender
                      part(5, 0, 1, capture_ms=500),           # whole, later
                      part(6, 0, 0, capture_ms=600)]           # no count: came whole
        self.assertEqual(cr.video_completed(deliveries, 1), 4)
        self.assertEqual(cr.video_completed(deliveries, 1, since_us=100 * MS), 2)


class LogTime(unittest.TestCase):
    def test_a_log_stamp_maps_to_the_monotonic_clock(self):
        import time
        wall = time.time()
        stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(wall)) + ".%03d" % int(wall * 1000 % 1000)
        mono = cr.log_line_monotonic(stamp + " 1234 0001 [ch2] connected to peer")
        self.assertAlmostEqual(mono, time.monotonic(), delta=1.0)
        self.assertIsNone(cr.log_line_monotonic("connected to peer"))


if __name__ == "__main__":
    unittest.main()
