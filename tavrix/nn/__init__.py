"""Neural-network layers of tavrix."""
