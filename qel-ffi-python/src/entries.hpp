#pragma once
// The signatures and docstrings of the module's entries: one place, in the
// order Python lists them. Implementations read their arguments against these.
#include "args.hpp"

namespace qel::ffi::entries {

// The constructor.
extern const Signature kNew;

// Module functions.
extern const Signature kExecute;
extern const Signature kVerify;
extern const Signature kSimulate;
extern const Signature kOptimize;
extern const Signature kEquivalent;
extern const Signature kRegisterAgentRunner;
extern const Signature kRankProposals;
extern const Signature kRunSwarm;
extern const Signature kRunPipeline;
extern const Signature kRunSupervisor;
extern const Signature kRunMapReduce;
extern const Signature kRunVote;
extern const Signature kCreateTask;
extern const Signature kRunTask;
extern const Signature kRunTaskLoop;
extern const Signature kEnsureDreamTask;

// Methods of QelRuntime.
extern const Signature kRegisterAgentBasics;
extern const Signature kStateSet;
extern const Signature kStateGet;
extern const Signature kStateExists;
extern const Signature kStateSnapshot;
extern const Signature kStateKeys;
extern const Signature kAddFact;
extern const Signature kQueryFacts;
extern const Signature kFactCount;
extern const Signature kBuildContext;
extern const Signature kBuildContextFast;
extern const Signature kRegisterTool;
extern const Signature kRegisterPolicy;
extern const Signature kSetReplanConfig;
extern const Signature kEventCount;
extern const Signature kVerifyProposal;
extern const Signature kExecuteProposal;
extern const Signature kInferStream;
extern const Signature kIngestSkill;
extern const Signature kFindSkill;
extern const Signature kReportOutcome;
extern const Signature kPersistMemory;
extern const Signature kLoadMemory;
extern const Signature kConsolidate;
extern const Signature kInfer;
extern const Signature kInferTracked;
extern const Signature kInferWithContext;
extern const Signature kInferWithContextTracked;
extern const Signature kDistillSkills;
extern const Signature kIngestDistilledSkills;
extern const Signature kListSkills;
extern const Signature kDomainsNeedingEvolution;
extern const Signature kRepairSkill;
extern const Signature kEvolveSkills;

extern const Signature kEmbed;
extern const Signature kRerank;
extern const Signature kClassify;

extern const Signature kListModels;
extern const Signature kPullModel;
extern const Signature kRemoveModel;
extern const Signature kListModelsUnified;
extern const Signature kRegisterModel;
extern const Signature kRouteModel;
extern const Signature kModelStats;

}  // namespace qel::ffi::entries
