// The page's import graph must stay a tree of layers: a circle, even one closed only
// by type imports, becomes a load-order cycle the moment one of its imports carries
// a value, and nothing else would warn. tsPreCompilationDeps keeps type-only imports
// in the graph for that reason.
/** @type {import('dependency-cruiser').IConfiguration} */
module.exports = {
  forbidden: [
    {
      name: "no-circular",
      severity: "error",
      comment: "Modules of ui/src import each other in a circle.",
      from: { path: "^src/" },
      to: { circular: true },
    },
    {
      name: "host-side-apart",
      severity: "error",
      comment: "The host side of a session shares only session/model.ts with the viewer side.",
      from: { path: "^src/session/host_", pathNot: "\\.test\\.tsx?$" },
      to: { path: "^src/session/(viewer_|session_controller)" },
    },
    {
      name: "viewer-side-apart",
      severity: "error",
      comment: "The viewer side of a session shares only session/model.ts with the host side.",
      from: { path: "^src/session/viewer_", pathNot: "\\.test\\.tsx?$" },
      to: { path: "^src/session/(host_|session_controller)" },
    },
    {
      name: "react-only-in-views",
      severity: "error",
      comment: "React belongs to the views; logic modules stay plain so they run without it.",
      from: { path: "^src/", pathNot: ["^src/views/", "^src/main\\.tsx$"] },
      to: { path: "^node_modules/(react|react-dom)/" },
    },
  ],
  options: {
    tsPreCompilationDeps: true,
    tsConfig: { fileName: "tsconfig.json" },
    doNotFollow: { path: "node_modules" },
  },
};
