window.__bundleAsset = "index-AVcjXozB";
