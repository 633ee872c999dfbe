// Device printf analysis: reads a dumped print workspace and renders its printf records.
