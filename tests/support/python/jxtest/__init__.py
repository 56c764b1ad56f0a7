"""Helpers of the Python drivers that run the tools end to end.

live_tools: jx-host and opcua-sim as processes, their arguments and their
results; mqtt_tools: a mosquitto broker of the tests' own and a subscriber.
The tests' CMake files put this folder's parent on PYTHONPATH.
"""
