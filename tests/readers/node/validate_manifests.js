// Validates Kubernetes manifests offline against the Kubernetes API schema: each document of
// each YAML file is checked by the model class of its apiVersion and kind from
// kubernetes-models (generated from the Kubernetes OpenAPI document: field types, enums,
// required fields). With --image NAME, every container must run that image.
// Prints one line per sound file ("FILE: valid (2 documents)") or per fault, and exits 1 on any fault.
// Usage: node validate_manifests.js [--image NAME] FILE...
"use strict";
const fs = require("fs");
const YAML = require("yaml");

const args = process.argv.slice(2);
let image = null;
if (args[0] === "--image") {
  image = args[1];
  args.splice(0, 2);
}

// The class that models `kind` of `apiVersion` ("v1", "apps/v1", "networking.k8s.io/v1").
function modelOf(apiVersion, kind) {
  if (typeof apiVersion !== "string" || typeof kind !== "string" || !/^[A-Za-z]+$/.test(kind)) {
    return null;
  }
  const [group, version] = apiVersion.includes("/") ? apiVersion.split("/") : ["", apiVersion];
  const module = group === "" ? `kubernetes-models/${version}/${kind}`
                              : `kubernetes-models/${group}/${version}/${kind}`;
  try {
    return require(module)[kind] || null;
  } catch (error) {
    return null;
  }
}

// Every container of a workload (Deployment, Job, Pod...), init containers too.
function containersOf(object) {
  const pod = object.kind === "Pod" ? object.spec : object.spec?.template?.spec;
  if (!pod) return [];
  return [...(pod.initContainers || []), ...(pod.containers || [])];
}

let faults = 0;
function fault(text) {
  console.log(text);
  faults++;
}

for (const file of args) {
  const documents = YAML.parseAllDocuments(fs.readFileSync(file, "utf8"));
  let valid = 0;
  documents.forEach((document, index) => {
    const where = `${file}: document ${index + 1}`;
    if (document.errors.length > 0) {
      fault(`${where}: ${document.errors[0].message.split("\n")[0].replace(/:$/, "")}`);
      return;
    }
    const object = document.toJS();
    if (object === null || typeof object !== "object") {
      fault(`${where}: not an object`);
      return;
    }
    const name = `${object.kind} ${object.metadata?.name}`;
    const Model = modelOf(object.apiVersion, object.kind);
    if (Model === null) {
      fault(`${where}: no such kind in the Kubernetes API: ${object.apiVersion} ${object.kind}`);
      return;
    }
    try {
      new Model(object).validate();
    } catch (error) {
      fault(`${where} (${name}): ${error.message}`);
      return;
    }
    for (const container of containersOf(object)) {
      if (image !== null && container.image !== image) {
        fault(`${where} (${name}): container ${container.name} runs ${container.image}, ` +
              `not ${image}`);
        return;
      }
    }
    valid++;
  });
  if (valid === documents.length) {
    console.log(`${file}: valid (${valid} document${valid === 1 ? "" : "s"})`);
  }
}
process.exit(faults === 0 ? 0 : 1);
