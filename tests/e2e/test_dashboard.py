"""The dashboard page in headless Chromium, against a stand-in for the control API with
10,000 open connections (tests/e2e/browser/dashboard_fake_api.py)."""
import os
import subprocess
import unittest

import harness
from harness import free_port, wait_for
from test_signup_browser import BROWSER_DIR, missing_browser


@unittest.skipIf(missing_browser(), missing_browser())
class DashboardPage(unittest.TestCase):
    """The page alone, against dashboard_fake_api.py: 10,000 open connections are more
    than a test machine opens through the local service."""

    def test_ten_thousand_connections_in_chromium(self):
        port = free_port()
        page = os.path.join(harness.SOURCE_DIR, "src", "app", "operate", "dashboard", "dashboard.html")
        fake = harness.LoggedProcess(["python3", os.path.join(BROWSER_DIR, "dashboard_fake_api.py"), page, str(port),
                                      "10000"])
        self.addCleanup(fake.stop)
        wait_for(lambda: "listening" in fake.stdout(), 60, what="the fake API")
        screenshot = os.path.join(harness.BUILD_DIR, "e2e-artifacts", "dashboard-10000.png")
        run = subprocess.run(["node", os.path.join(BROWSER_DIR, "dashboard_many.mjs"), "--url",
                              "http://127.0.0.1:%d/" % port, "--count", "10000", "--screenshot", screenshot],
                             capture_output=True, text=True, timeout=180, start_new_session=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("screenshot: " + screenshot, run.stdout)


if __name__ == "__main__":
    unittest.main()
